function parse(text: string): URL | undefined {
  try {
    return new URL(text);
  } catch {
    return undefined;
  }
}

export function isWebUrl(text: string): boolean {
  if (text === "") return false;
  const url = parse(text);
  return url !== undefined && (url.protocol === "http:" || url.protocol === "https:");
}

const LOCAL_HOSTS = new Set(["localhost", "127.0.0.1", "[::1]", "::1", "0.0.0.0"]);

// True for a plain-http address of another machine: credentials sent there travel unencrypted.
export function isInsecureRemoteUrl(text: string): boolean {
  const trimmed = text.trim();
  if (trimmed === "") return false;
  const url = parse(trimmed);
  if (!url || url.protocol !== "http:") return false;
  const host = url.hostname.toLowerCase();
  return !LOCAL_HOSTS.has(host) && !host.endsWith(".localhost");
}
