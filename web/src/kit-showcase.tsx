import { CircleAlertIcon, InfoIcon, MoreHorizontalIcon, PlusIcon, SettingsIcon } from "lucide-react";
import { useState } from "react";

import { PageHeader } from "@/components/page-header";
import { PathText } from "@/components/path-text";
import { Alert, AlertDescription, AlertTitle } from "@/components/ui/alert";
import { Badge } from "@/components/ui/badge";
import { Button } from "@/components/ui/button";
import { Card, CardDescription, CardHeader, CardTitle } from "@/components/ui/card";
import { Checkbox } from "@/components/ui/checkbox";
import {
  Dialog,
  DialogContent,
  DialogDescription,
  DialogFooter,
  DialogHeader,
  DialogTitle,
  DialogTrigger,
} from "@/components/ui/dialog";
import { FieldDescription, FieldError, FieldLabel } from "@/components/ui/field";
import { Input } from "@/components/ui/input";
import { Label } from "@/components/ui/label";
import { Progress } from "@/components/ui/progress";
import { Select, SelectContent, SelectItem, SelectTrigger, SelectValue } from "@/components/ui/select";
import { Separator } from "@/components/ui/separator";
import { Switch } from "@/components/ui/switch";
import { Table, TableBody, TableCell, TableHead, TableHeader, TableRow } from "@/components/ui/table";
import { Textarea } from "@/components/ui/textarea";
import { Tooltip, TooltipContent, TooltipProvider, TooltipTrigger } from "@/components/ui/tooltip";

const buttonVariantNames = ["default", "outline", "secondary", "ghost", "destructive", "link"] as const;
const badgeVariantNames = [
  "default",
  "secondary",
  "destructive",
  "success",
  "warning",
  "outline",
  "ghost",
  "link",
] as const;

// The kit on one page, until the app's own views arrive: each piece in its variants, in the
// theme the switch picks.
export function KitShowcase() {
  const [dark, setDark] = useState(() => document.documentElement.classList.contains("dark"));
  const setTheme = (on: boolean) => {
    document.documentElement.classList.toggle("dark", on);
    setDark(on);
  };
  return (
    <TooltipProvider>
      <div className="mx-auto flex max-w-4xl flex-col gap-6 p-6">
        <div className="flex items-start justify-between gap-4">
          <PageHeader title="Pivane" description="The page's components in their variants." />
          <div className="flex items-center gap-2">
            <Switch id="dark-theme" checked={dark} onCheckedChange={setTheme} />
            <Label htmlFor="dark-theme">Dark theme</Label>
          </div>
        </div>

        <section className="flex flex-wrap items-center gap-2">
          {buttonVariantNames.map((v) => (
            <Button key={v} variant={v}>
              {v[0].toUpperCase() + v.slice(1)}
            </Button>
          ))}
          <Button size="icon" variant="outline" aria-label="Add">
            <PlusIcon />
          </Button>
          <Button disabled>Disabled</Button>
        </section>

        <section className="flex flex-wrap items-center gap-2">
          <Button size="xs">Extra small</Button>
          <Button size="sm">Small</Button>
          <Button size="lg">Large</Button>
          <Button size="icon-sm" variant="ghost" aria-label="More">
            <MoreHorizontalIcon />
          </Button>
          <Separator orientation="vertical" className="h-6!" />
          {badgeVariantNames.map((v) => (
            <Badge key={v} variant={v}>
              {v}
            </Badge>
          ))}
        </section>

        <div className="grid gap-4 md:grid-cols-2">
          <Card>
            <CardHeader>
              <CardTitle>Rule group</CardTitle>
              <CardDescription>Programs in this group use the chosen adapter.</CardDescription>
            </CardHeader>
            <div className="flex flex-col gap-3">
              <div className="flex flex-col gap-1.5">
                <FieldLabel htmlFor="group-name">Name</FieldLabel>
                <Input id="group-name" defaultValue="Browsers" />
                <FieldDescription>Shown in the sidebar.</FieldDescription>
              </div>
              <div className="flex flex-col gap-1.5">
                <FieldLabel htmlFor="addresses">Addresses</FieldLabel>
                <Textarea id="addresses" aria-invalid defaultValue="10.0.0.0/33" />
                <FieldError errors={[{ message: "The prefix length must be 32 or less." }]} />
              </div>
              <div className="flex items-center gap-2">
                <Checkbox id="enabled" defaultChecked />
                <Label htmlFor="enabled">Enabled</Label>
              </div>
              <Select defaultValue="ethernet">
                <SelectTrigger className="w-56">
                  <SelectValue />
                </SelectTrigger>
                <SelectContent>
                  <SelectItem value="ethernet">Ethernet</SelectItem>
                  <SelectItem value="wifi">Wi-Fi</SelectItem>
                  <SelectItem value="vpn">VPN tunnel</SelectItem>
                </SelectContent>
              </Select>
            </div>
          </Card>

          <Card size="sm">
            <CardHeader>
              <CardTitle>Download</CardTitle>
              <CardDescription>Version 1.3.1 is on its way.</CardDescription>
            </CardHeader>
            <div className="flex flex-col gap-3">
              <Progress value={62} />
              <Alert>
                <InfoIcon />
                <AlertTitle>Update ready</AlertTitle>
                <AlertDescription>It installs when you next start Pivane.</AlertDescription>
              </Alert>
              <Alert variant="destructive">
                <CircleAlertIcon />
                <AlertTitle>The service is not running</AlertTitle>
                <AlertDescription>Rules are not enforced until it starts.</AlertDescription>
              </Alert>
              <div className="flex gap-2">
                <Dialog>
                  <DialogTrigger asChild>
                    <Button variant="outline" size="sm">
                      Open dialog
                    </Button>
                  </DialogTrigger>
                  <DialogContent>
                    <DialogHeader>
                      <DialogTitle>Remove the group?</DialogTitle>
                      <DialogDescription>Its programs fall back to All Other Apps.</DialogDescription>
                    </DialogHeader>
                    <DialogFooter showCloseButton>
                      <Button variant="destructive">Remove</Button>
                    </DialogFooter>
                  </DialogContent>
                </Dialog>
                <Tooltip>
                  <TooltipTrigger asChild>
                    <Button variant="ghost" size="icon-sm" aria-label="Settings">
                      <SettingsIcon />
                    </Button>
                  </TooltipTrigger>
                  <TooltipContent>Settings</TooltipContent>
                </Tooltip>
              </div>
            </div>
          </Card>
        </div>

        <Table>
          <TableHeader>
            <TableRow>
              <TableHead>Program</TableHead>
              <TableHead>Destination</TableHead>
              <TableHead>Decision</TableHead>
            </TableRow>
          </TableHeader>
          <TableBody>
            <TableRow data-state="selected">
              <TableCell className="max-w-64">
                <PathText text="C:\Program Files\Mozilla Firefox\firefox.exe" />
              </TableCell>
              <TableCell className="font-mono text-xs">93.184.216.34:443</TableCell>
              <TableCell>
                <Badge variant="success">redirect</Badge>
              </TableCell>
            </TableRow>
            <TableRow>
              <TableCell className="max-w-64">
                <PathText text="C:\Users\Alex\AppData\Local\Programs\Microsoft VS Code\Code.exe" />
              </TableCell>
              <TableCell className="font-mono text-xs">[2606:4700::1111]:443</TableCell>
              <TableCell>
                <Badge variant="warning">block</Badge>
              </TableCell>
            </TableRow>
          </TableBody>
        </Table>
      </div>
    </TooltipProvider>
  );
}
