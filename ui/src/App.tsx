import { useEffect, useState } from "react";
import { getSettings, type AppSettings } from "./ipc/commands";

type Load =
  | { state: "loading" }
  | { state: "ready"; settings: AppSettings }
  | { state: "error"; message: string };

function describe(error: unknown): string {
  if (typeof error === "string" && error) return error;
  if (error && typeof error === "object" && "message" in error && typeof error.message === "string") {
    return error.message;
  }
  return "Something went wrong. Try again.";
}

export default function App() {
  const [load, setLoad] = useState<Load>({ state: "loading" });

  useEffect(() => {
    let live = true;
    getSettings().then(
      (settings) => live && setLoad({ state: "ready", settings }),
      (error) => live && setLoad({ state: "error", message: describe(error) }),
    );
    return () => {
      live = false;
    };
  }, []);

  return (
    <main
      data-testid="app-root"
      data-state={load.state}
      className="flex min-h-screen flex-col items-center justify-center gap-4 bg-slate-50 text-slate-900"
    >
      <h1 className="text-3xl font-semibold text-indigo-700">Quillmetric</h1>
      {load.state === "loading" && <p className="text-slate-500">Loading settings…</p>}
      {load.state === "ready" && (
        <p data-testid="settings-summary" className="text-slate-700">
          Settings loaded: theme {load.settings.theme}, refresh every {load.settings.refreshIntervalSecs} s.
        </p>
      )}
      {load.state === "error" && (
        <p role="alert" className="text-red-700">
          {load.message}
        </p>
      )}
    </main>
  );
}
