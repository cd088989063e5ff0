import { StrictMode } from "react";
import { createRoot } from "react-dom/client";

import { KitShowcase } from "@/kit-showcase";
import "@/index.css";

createRoot(document.getElementById("root")!).render(
  <StrictMode>
    <KitShowcase />
  </StrictMode>,
);
