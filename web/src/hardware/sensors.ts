// The advanced sensors: the settings block of the hardware group, the status
// poll of the sensor bridge, and the hardware view's one automatic start of
// the bridge when the user chose the advanced sensors. The sensor driver
// does not exist on this system: the block shows the status, with no
// Install, Repair or Retry; a choice recorded elsewhere can be removed.
import { translate } from "../shell/dictionary";
import { findElement } from "../shell/elements";
import { invokeCommand } from "../shell/ipc";
import { pageFunctions as fns, registerFeature } from "../shell/page-functions";
import { pageState } from "../shell/state";
import { isRecord } from "../shell/storage";
import { errorText } from "../shell/text";

export const AUTO_START_WARNING = "MVD Hardware Core low-level auto-start failed:";
export const CONFIGURE_SETTLE_MS = 4200;
export const START_SETTLE_MS = 2800;

type Status = Record<string, unknown>;

// The page's own record when the status call fails: every flag false, every
// nullable field null, the error as the note.
export function failedStatus(error: unknown): Status {
  return {
    installed: false,
    running: false,
    ready: false,
    provider: "MVD Hardware Core",
    executable: null,
    pawnio_installed: false,
    pawnio_version: null,
    pawnio_device_ready: false,
    pawnio_device_error: null,
    reboot_may_be_required: false,
    low_level_ready: false,
    hardware_core_modules_ready: false,
    hardware_core_bridge_running: false,
    hardware_core_bridge_ready: false,
    installer_selected: false,
    install_location: null,
    note: errorText(error),
  };
}

const flag = (status: Status | null, key: string) => status !== null && status[key] === true;

export function isSelected(status: unknown): boolean {
  return isRecord(status) && (status["installerSelected"] === true || status["installer_selected"] === true);
}

// What the block shows for a status answer (null: none came).
export interface BlockView {
  state: string;
  install: boolean;
  repair: boolean;
  remove: boolean;
  retry: boolean;
}

export function blockView(status: unknown): BlockView {
  const selected = isSelected(status);
  return {
    state: translate("settings.sensors_linux"),
    install: false,
    repair: false,
    remove: selected,
    retry: false,
  };
}

function show(id: string, visible: boolean): void {
  const node = findElement(id);
  if (node !== null) node.hidden = !visible;
}

function setState(text: string): void {
  const box = findElement("sensorInstallState");
  if (box !== null) box.textContent = text;
}

export async function refreshSensorInstallState(): Promise<void> {
  let status: unknown = null;
  try {
    status = await invokeCommand<unknown>("sensor_bridge_status");
  } catch {
    status = null;
  }
  const view = blockView(status);
  setState(view.state);
  show("sensorInstallBtn", view.install);
  show("sensorRepairBtn", view.repair);
  show("sensorRemoveBtn", view.remove);
  show("sensorRetryBtn", view.retry);
}

export async function configureSensors(): Promise<void> {
  setState(translate("settings.state.loading"));
  try {
    await invokeCommand<unknown>("configure_advanced_sensors", { forceRepair: false });
    show("sensorInstallDetail", false);
    await refreshSensorInstallState();
  } catch (error) {
    setState(translate("settings.sensors_fail"));
    const detail = findElement("sensorInstallDetail");
    if (detail !== null) {
      detail.textContent = errorText(error);
      detail.hidden = false;
    }
  }
}

export async function removeSensors(): Promise<void> {
  await invokeCommand<unknown>("remove_advanced_sensors").catch(() => undefined);
  await refreshSensorInstallState();
}

// The status poll: the answer, or the page's failure record, becomes the
// page's bridge status; the hardware items are rebuilt when there is
// hardware data to show.
export async function refreshSensorBridge(): Promise<Status> {
  let status: Status;
  try {
    const value = await invokeCommand<unknown>("sensor_bridge_status");
    status = isRecord(value) ? value : failedStatus("unreadable sensor bridge status");
  } catch (error) {
    status = failedStatus(error);
  }
  pageState.sensorBridge = status;
  if (pageState.hardware !== null && pageState.hardware !== undefined) fns.renderHardware?.(pageState.hardware);
  return status;
}

export interface AutoStartDeps {
  refreshStatus(): Promise<Status | null>;
  invoke(name: string, args: Record<string, unknown>): Promise<unknown>;
  wait(ms: number): Promise<void>;
  refreshHardwareCore(): Promise<unknown>;
  warn(message: string, error: unknown): void;
  busy: { value: boolean };
}

// The hardware view's automatic start of the bridge, once after the page
// started: only for a user who chose the advanced sensors (or whose driver
// and modules are there) while no bridge runs; one at a time.
export async function runAutoStart(deps: AutoStartDeps): Promise<void> {
  if (deps.busy.value) return;
  let status = await deps.refreshStatus();
  const wanted = flag(status, "installer_selected") || (flag(status, "pawnio_installed") && flag(status, "hardware_core_modules_ready"));
  if (!wanted || flag(status, "ready") || flag(status, "running") || deps.busy.value) return;
  deps.busy.value = true;
  try {
    if (flag(status, "installer_selected") && (!flag(status, "pawnio_installed") || !flag(status, "hardware_core_modules_ready"))) {
      await deps.invoke("configure_advanced_sensors", { forceRepair: false });
      await deps.wait(CONFIGURE_SETTLE_MS);
      status = await deps.refreshStatus();
    }
    if (status === null || flag(status, "ready") || flag(status, "running") || !flag(status, "pawnio_installed") || !flag(status, "hardware_core_modules_ready")) return;
    try {
      await deps.invoke("start_sensor_bridge", { elevated: false });
    } catch {
      await deps.invoke("start_sensor_bridge", { elevated: true });
    }
    await deps.wait(START_SETTLE_MS);
    await deps.refreshHardwareCore();
  } catch (error) {
    deps.warn(AUTO_START_WARNING, error);
  } finally {
    deps.busy.value = false;
    await deps.refreshStatus();
  }
}

const busy = {
  get value() {
    return pageState.sensorBridgeBusy;
  },
  set value(v: boolean) {
    pageState.sensorBridgeBusy = v;
  },
};

export function autoStartSensorBridge(): Promise<void> {
  return runAutoStart({
    refreshStatus: () => refreshSensorBridge(),
    invoke: (name, args) => invokeCommand<unknown>(name, args),
    wait: (ms) => new Promise((resolve) => setTimeout(resolve, ms)),
    refreshHardwareCore: () => Promise.resolve(fns.refreshHardwareCore?.()),
    warn: (message, error) => console.warn(message, error),
    busy,
  });
}

// The block's buttons, through the document: the settings view leaves the
// document while hidden and comes back whole.
const CONFIGURE_BUTTONS = "#sensorInstallBtn, #sensorRepairBtn, #sensorRetryBtn";

export function onSensorBlockClick(event: Event): void {
  const target = event.target instanceof Element ? event.target : null;
  if (target === null) return;
  if (target.closest(CONFIGURE_BUTTONS) !== null) void configureSensors();
  else if (target.closest("#sensorRemoveBtn") !== null) void removeSensors();
}

if (typeof document !== "undefined") document.addEventListener("click", onSensorBlockClick);

registerFeature("sensors", { refreshSensorInstallState, refreshSensorBridge, autoStartSensorBridge });
