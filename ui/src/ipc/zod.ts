import { z } from "zod";

// The page's policy forbids eval: Zod must never try to compile its fast paths. This module
// is imported before any schema is built or used.
z.config({ jitless: true });

export { z };
