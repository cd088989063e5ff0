import { useEffect, useState } from "react";

const MOBILE_QUERY = "(max-width: 767px)";

// Whether the window is narrower than 768 px, following it as it changes.
export function useIsMobile() {
  const [isMobile, setIsMobile] = useState(() => window.matchMedia(MOBILE_QUERY).matches);
  useEffect(() => {
    const query = window.matchMedia(MOBILE_QUERY);
    const onChange = () => setIsMobile(query.matches);
    query.addEventListener("change", onChange);
    onChange();
    return () => query.removeEventListener("change", onChange);
  }, []);
  return isMobile;
}
