import { AppWindowIcon, FolderIcon, GlobeIcon, PackageIcon, ServerIcon, type LucideProps } from "lucide-react";

import type { GroupIconName } from "@/bridge/types";

const ICONS = {
  globe: GlobeIcon,
  "app-window": AppWindowIcon,
  folder: FolderIcon,
  server: ServerIcon,
  package: PackageIcon,
} as const;

export function GroupIcon({ icon, ...props }: { icon: GroupIconName } & LucideProps) {
  const Icon = ICONS[icon as keyof typeof ICONS] ?? GlobeIcon;
  return <Icon {...props} />;
}
