import * as React from "react";

import { useChannel } from "@/bridge/use-channel";
import { setTheme as sendSetTheme } from "@/bridge/messages";
import type { ThemePreference } from "@/bridge/types";

interface ThemeContextValue {
  theme: ThemePreference;
  setTheme: (preference: ThemePreference) => void;
}

const ThemeContext = React.createContext<ThemeContextValue | null>(null);

const DARK_QUERY = "(prefers-color-scheme: dark)";
const NO_TRANSITIONS = "*,*::before,*::after{-webkit-transition:none!important;transition:none!important}";

function applyTheme(preference: ThemePreference) {
  const resolved = preference === "system" ? (window.matchMedia(DARK_QUERY).matches ? "dark" : "light") : preference;
  // Every colour would otherwise animate to its new value.
  const style = document.createElement("style");
  style.appendChild(document.createTextNode(NO_TRANSITIONS));
  document.head.appendChild(style);
  const root = document.documentElement;
  root.classList.remove("light", "dark");
  root.classList.add(resolved);
  void window.getComputedStyle(document.body).opacity;
  requestAnimationFrame(() => requestAnimationFrame(() => style.remove()));
}

/** The look follows the app's "theme" push; choosing one only asks the app to store it. */
export function ThemeProvider({ children }: { children: React.ReactNode }) {
  const view = useChannel("theme");
  const theme: ThemePreference = view?.preference ?? "system";

  React.useEffect(() => {
    applyTheme(theme);
    if (theme !== "system") return;
    const query = window.matchMedia(DARK_QUERY);
    const onChange = () => applyTheme("system");
    query.addEventListener("change", onChange);
    return () => query.removeEventListener("change", onChange);
  }, [theme]);

  const value = React.useMemo(() => ({ theme, setTheme: sendSetTheme }), [theme]);
  return <ThemeContext.Provider value={value}>{children}</ThemeContext.Provider>;
}

export function useTheme() {
  const value = React.useContext(ThemeContext);
  if (!value) throw new Error("useTheme must be used within a ThemeProvider");
  return value;
}
