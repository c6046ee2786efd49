// The page's floating menus: at most one is open. Opening one closes the one
// that was open; Escape, a press outside it (and outside its trigger) and a
// change of view close it. An open menu floats in fixed position next to its
// trigger: above it when there is room, else below, never over the top bar
// nor the status bar, scrolling inside itself when it is taller than that.
// An owner opens its menu with openFloatingMenu once it is shown, and tells
// floatingMenuClosed when it closes it by itself.

export interface FloatingMenu {
  // The element that floats.
  element: HTMLElement;
  // The control it opens from; the menu stands next to it.
  anchor: HTMLElement | null;
  // Presses on these (the trigger, a row of triggers) are not outside.
  inside?: ReadonlyArray<HTMLElement | null>;
  // Puts the owner's state to closed and hides the element.
  close: () => void;
}

const GAP = 6;
const MARGIN = 8;
// Below this much room above its trigger a menu opens downwards, when there
// is more room there.
const ROOM_ABOVE = 220;

let open: FloatingMenu | null = null;
let bound = false;

function edges(): { top: number; bottom: number } {
  const bar = document.querySelector(".app-shell .topbar");
  const status = document.querySelector(".app-shell .awb-app-status");
  const top = bar === null ? 0 : bar.getBoundingClientRect().bottom;
  const bottom = status === null ? window.innerHeight : status.getBoundingClientRect().top;
  return { top: top + MARGIN, bottom: Math.min(window.innerHeight, bottom) - MARGIN };
}

function clearPlacement(element: HTMLElement): void {
  element.classList.remove("is-floating");
  for (const key of ["left", "top", "bottom", "maxHeight"] as const) element.style[key] = "";
}

export function placeFloatingMenu(): void {
  if (open === null) return;
  const { element, anchor } = open;
  element.classList.add("is-floating");
  const box = (anchor ?? element.parentElement ?? element).getBoundingClientRect();
  const { top, bottom } = edges();
  const above = Math.max(0, box.top - GAP - top);
  const below = Math.max(0, bottom - box.bottom - GAP);
  if (above >= Math.min(ROOM_ABOVE, element.scrollHeight) || above >= below) {
    element.style.top = "auto";
    element.style.bottom = `${window.innerHeight - box.top + GAP}px`;
    element.style.maxHeight = `${above}px`;
  } else {
    element.style.bottom = "auto";
    element.style.top = `${box.bottom + GAP}px`;
    element.style.maxHeight = `${below}px`;
  }
  const width = element.offsetWidth;
  const left = Math.min(box.left, window.innerWidth - MARGIN - width);
  element.style.left = `${Math.max(MARGIN, left)}px`;
}

function pressedInside(menu: FloatingMenu, target: Node): boolean {
  return [menu.element, menu.anchor, ...(menu.inside ?? [])].some((el) => el?.contains(target) === true);
}

function bind(): void {
  if (bound) return;
  bound = true;
  document.addEventListener(
    "pointerdown",
    (event) => {
      if (open !== null && event.target instanceof Node && !pressedInside(open, event.target)) closeFloatingMenu();
    },
    true,
  );
  // In the bubbling phase: the shell's capture-phase check has already seen
  // the menu open, so the same Escape does not also leave the view.
  document.addEventListener("keydown", (event) => {
    if (event.key === "Escape" && !event.isComposing && open !== null) closeFloatingMenu();
  });
  document.addEventListener("mvd:view-changed", () => closeFloatingMenu());
  window.addEventListener("resize", () => placeFloatingMenu());
}

export function openFloatingMenu(menu: FloatingMenu): void {
  bind();
  if (open !== null && open.element !== menu.element) closeFloatingMenu();
  open = menu;
  placeFloatingMenu();
}

// The owner closed its menu itself.
export function floatingMenuClosed(element: HTMLElement | null): void {
  if (open === null || open.element !== element) return;
  clearPlacement(open.element);
  open = null;
}

export function closeFloatingMenu(): void {
  const menu = open;
  if (menu === null) return;
  open = null;
  clearPlacement(menu.element);
  menu.close();
}

export function openFloatingMenuElement(): HTMLElement | null {
  return open?.element ?? null;
}
