import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { createBrowserRouter, RouterProvider } from "react-router";

import { TooltipProvider } from "@/components/ui/tooltip";
import { RootScreen } from "@/shell/root-screen";
import { ThemeProvider } from "@/shell/theme";
import "@/index.css";

async function start() {
  // Outside the app (a development browser) a substitute host answers; the app's build has none.
  if (import.meta.env.DEV && !window.pivane) {
    const { installMockHost } = await import("@/bridge/mock-host");
    installMockHost();
  }
  const router = createBrowserRouter([{ path: "*", element: <RootScreen /> }]);
  createRoot(document.getElementById("root")!).render(
    <StrictMode>
      <ThemeProvider>
        <TooltipProvider>
          <RouterProvider router={router} />
        </TooltipProvider>
      </ThemeProvider>
    </StrictMode>,
  );
}

void start();
