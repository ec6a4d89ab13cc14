import { useEffect, useState } from "react";
import { getAppVersion } from "../ipc/events";

// The application's version once the shell has told it; null until then or when it cannot.
export function useAppVersion(): string | null {
  const [version, setVersion] = useState<string | null>(null);
  useEffect(() => {
    let gone = false;
    getAppVersion().then(
      (v) => {
        if (!gone) setVersion(v);
      },
      (error) => console.error("could not read the app version", error),
    );
    return () => {
      gone = true;
    };
  }, []);
  return version;
}
