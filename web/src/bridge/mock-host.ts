// Placeholder until the development host is built.
import { registerMockHost } from "@/bridge/bridge";

export function installMockHost() {
  registerMockHost(() => (message) => console.log("[bridge:mock] send", message));
}
