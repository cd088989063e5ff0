// Sample records for the activity tests.
import type { ActivityRow, GroupCard } from "@/bridge/types";

let next = 0;

export function activityRow(fields: Partial<ActivityRow> = {}): ActivityRow {
  next += 1;
  return {
    key: `row-${next}`,
    ruleId: 1,
    ruleLabel: "Default route",
    app: "chrome.exe",
    appLabel: "chrome.exe",
    processDescription: "Google Chrome",
    processPath: "C:\\Program Files\\Google\\Chrome\\Application\\chrome.exe",
    folder: "C:\\Program Files\\Google\\Chrome\\Application",
    packagedAppName: null,
    owningGroupId: null,
    subject: "app",
    packagedApp: null,
    service: null,
    serviceDisplayName: null,
    protocol: "TCP",
    destination: "93.184.216.34",
    destinationPort: 443,
    localPort: 50123,
    action: "Via Wi-Fi",
    actionTone: "good",
    actionDetail: null,
    egress: "Wi-Fi",
    egressMono: false,
    count: 1,
    atMillis: 1_760_000_000_000,
    seen: "2s ago",
    warning: null,
    ...fields,
  };
}

export function group(id: number, name: string, isCatchallGroup = false): GroupCard {
  return {
    id,
    name,
    path: "",
    coverage: null,
    icon: isCatchallGroup ? "globe" : "app-window",
    isCatchallGroup,
    deletable: !isCatchallGroup,
    sections: [],
    leftOut: null,
  };
}
