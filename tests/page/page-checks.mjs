// Checks that run in the page (page.evaluate) over what is drawn, shared by
// the page tests that walk the window.

// The window sizes, views, settings sections and library tabs the page
// walks cover.
export const SIZES = [
  { width: 1366, height: 768 },
  { width: 1920, height: 1080 },
];
export const VIEWS = ["chat", "hardware", "tasks", "library", "updates", "settings"];
export const SECTIONS = ["general", "models", "runtime", "hardware", "drivers", "storage", "privacy", "security", "server", "advanced"];
export const LIBRARY_TABS = ["installed", "configurations", "foryou", "recommended", "explore"];

// Runs in the page: what is wrong with the layout as it stands.
export function layoutProblems() {
  const problems = [];
  const W = window.innerWidth;
  const H = window.innerHeight;
  const TOL = 1;
  const describe = (el) => {
    const id = el.id ? `#${el.id}` : "";
    const cls = typeof el.className === "string" && el.className !== "" ? `.${el.className.trim().split(/\s+/).join(".")}` : "";
    const text = (el.textContent ?? "").trim().replace(/\s+/g, " ").slice(0, 40);
    return `${el.tagName.toLowerCase()}${id}${cls}${text ? ` "${text}"` : ""}`;
  };
  // Laid out, visible, and not in the folded part of a closed <details>.
  const shown = (el) =>
    el.getClientRects().length > 0 &&
    getComputedStyle(el).visibility !== "hidden" &&
    (el.closest("details:not([open])") === null || el.closest("summary") !== null);
  const overlap = (a, b) => Math.min(a.right, b.right) - Math.max(a.left, b.left) > TOL && Math.min(a.bottom, b.bottom) - Math.max(a.top, b.top) > TOL;

  const root = document.scrollingElement ?? document.documentElement;
  if (root.scrollHeight > H + TOL || root.scrollWidth > W + TOL) problems.push(`the page scrolls: ${root.scrollWidth}x${root.scrollHeight}`);

  const columns = [
    ...document.querySelectorAll(".app-shell > .topbar, .app-shell > .sidebar, .app-shell > .awb-app-status, #workspaceSplit > .main, #workspaceSplit > #view-settings, #workspaceSplit > .mvd-workbench"),
  ].filter(shown);
  const boxes = columns.map((c) => c.getBoundingClientRect());
  columns.forEach((c, i) => {
    const r = boxes[i];
    if (r.left < -TOL || r.top < -TOL || r.right > W + TOL || r.bottom > H + TOL) problems.push(`${describe(c)} runs past the window: ${Math.round(r.left)},${Math.round(r.top)} ${Math.round(r.right)},${Math.round(r.bottom)}`);
    for (let j = i + 1; j < columns.length; j++) if (overlap(r, boxes[j])) problems.push(`${describe(c)} meets ${describe(columns[j])}`);
  });

  // A control's reachable box: along an axis where an ancestor scrolls, the
  // ancestor's own box stands for it; where one clips, the control must fit.
  const controls = document.querySelectorAll("button, input:not([type=hidden]), select, textarea, summary, a[href], [role=tab], [role=switch]");
  for (const el of controls) {
    if (!shown(el)) continue;
    const r = el.getBoundingClientRect();
    if (r.width < 1 || r.height < 1) continue;
    const column = columns.find((c) => c.contains(el));
    if (column === undefined) {
      if (el.closest("dialog, [role=dialog], .is-floating, .mvd-chat-actions-menu") === null) problems.push(`${describe(el)} lies in no column`);
      continue;
    }
    const box = { left: r.left, right: r.right, top: r.top, bottom: r.bottom };
    const visible = { ...box };
    for (let a = el.parentElement; a !== null && a !== document.body; a = a.parentElement) {
      const style = getComputedStyle(a);
      const ar = a.getBoundingClientRect();
      for (const [axis, lo, hi] of [["X", "left", "right"], ["Y", "top", "bottom"]]) {
        const overflow = style[`overflow${axis}`];
        if (overflow === "visible") continue;
        if (overflow === "auto" || overflow === "scroll") {
          box[lo] = Math.max(ar[lo], Math.min(box[lo], ar[hi]));
          box[hi] = Math.min(ar[hi], Math.max(box[hi], ar[lo]));
          if (box[hi] - box[lo] < 1) {
            box[lo] = ar[lo];
            box[hi] = ar[hi];
          }
        } else if (box[lo] < ar[lo] - TOL || box[hi] > ar[hi] + TOL) {
          problems.push(`${describe(el)} is cut by ${describe(a)} (${axis}: ${Math.round(box[lo])}..${Math.round(box[hi])} outside ${Math.round(ar[lo])}..${Math.round(ar[hi])})`);
        }
        visible[lo] = Math.max(visible[lo], ar[lo]);
        visible[hi] = Math.min(visible[hi], ar[hi]);
      }
      if (a === column) break;
    }
    if (box.left < -TOL || box.right > W + TOL || box.top < -TOL || box.bottom > H + TOL) problems.push(`${describe(el)} lies outside the window`);
    const cr = column.getBoundingClientRect();
    if (box.left < cr.left - TOL || box.right > cr.right + TOL) problems.push(`${describe(el)} runs out of ${describe(column)}`);
    if (visible.right - visible.left > TOL && visible.bottom - visible.top > TOL) {
      columns.forEach((other, i) => {
        if (other !== column && !other.contains(column) && overlap(visible, boxes[i])) problems.push(`${describe(el)} lies under ${describe(other)}`);
      });
    }
  }

  // Words: none over two lines, none wider than its box. A path may wrap
  // after its separators, so a word ends at one.
  const walker = document.createTreeWalker(document.querySelector(".app-shell"), NodeFilter.SHOW_TEXT);
  const range = document.createRange();
  for (let node = walker.nextNode(); node !== null; node = walker.nextNode()) {
    const parent = node.parentElement;
    if (parent === null || !shown(parent) || parent.closest("svg, pre, code, textarea, select, option, .is-floating") !== null) continue;
    const style = getComputedStyle(parent);
    if (style.whiteSpace === "nowrap" || style.whiteSpace === "pre") continue;
    let block = parent;
    while (block.parentElement !== null && getComputedStyle(block).display.startsWith("inline")) block = block.parentElement;
    const blockBox = block.getBoundingClientRect();
    for (const match of node.data.matchAll(/[^\s/\\-]+[/\\-]?/g)) {
      range.setStart(node, match.index);
      range.setEnd(node, match.index + match[0].length);
      const rects = [...range.getClientRects()].filter((q) => q.width > 0);
      if (rects.length === 0) continue;
      const lines = new Set(rects.map((q) => Math.round(q.top)));
      if (lines.size > 1) {
        problems.push(`"${match[0]}" is broken over ${lines.size} lines in ${describe(block)}`);
        break;
      }
      const right = Math.max(...rects.map((q) => q.right));
      const left = Math.min(...rects.map((q) => q.left));
      if (right > blockBox.right + TOL || left < blockBox.left - TOL) {
        problems.push(`"${match[0]}" sticks out of ${describe(block)}`);
        break;
      }
    }
  }

  // Search fields show their whole placeholder.
  const canvas = document.createElement("canvas").getContext("2d");
  for (const input of document.querySelectorAll(".app-shell input[placeholder]")) {
    if (!shown(input) || input.placeholder === "") continue;
    const style = getComputedStyle(input);
    canvas.font = `${style.fontStyle} ${style.fontWeight} ${style.fontSize} ${style.fontFamily}`;
    const room = input.clientWidth - parseFloat(style.paddingLeft) - parseFloat(style.paddingRight);
    if (canvas.measureText(input.placeholder).width > room + TOL) problems.push(`${describe(input)} cuts its placeholder "${input.placeholder}"`);
  }
  return problems;
}

// Runs in the page: what a French-speaking reader would stumble on, given
// `quoted` (the texts in "vous" the program keeps as they are written).
// A figure with a decimal point; a "vous" sentence; two texts drawn as one
// word; a model's file name or path outside the technical details; a
// switch, box or list drawn but dead; a text drawn over another.
export function readingProblems({ quoted }) {
  const problems = [];
  // Laid out, visible, and not in the folded part of a closed <details>.
  const shown = (el) =>
    el.getClientRects().length > 0 &&
    el.checkVisibility({ visibilityProperty: true, contentVisibilityAuto: true }) &&
    (el.closest("details:not([open])") === null || el.closest("summary") !== null);
  const where = (el) => {
    const id = el.id ? `#${el.id}` : "";
    const cls = typeof el.className === "string" && el.className !== "" ? `.${el.className.trim().split(/\s+/).join(".")}` : "";
    return `${el.tagName.toLowerCase()}${id}${cls}`;
  };
  const root = document.querySelector(".app-shell");
  const texts = [];
  const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
  for (let node = walker.nextNode(); node !== null; node = walker.nextNode()) {
    const parent = node.parentElement;
    if (parent === null || node.data.trim() === "" || !shown(parent)) continue;
    if (parent.closest("script, style, svg, option, textarea, .xterm, [aria-hidden=true]") !== null) continue;
    if (root !== null && !root.contains(parent) && parent.closest("dialog, [role=dialog]") === null) continue;
    const range = document.createRange();
    range.selectNodeContents(node);
    // What shows of the text: its boxes cut by every ancestor that clips.
    const clip = { left: -Infinity, top: -Infinity, right: Infinity, bottom: Infinity };
    for (let a = parent; a !== null && a !== document.body; a = a.parentElement) {
      const style = getComputedStyle(a);
      if (style.overflowX === "visible" && style.overflowY === "visible") continue;
      const r = a.getBoundingClientRect();
      clip.left = Math.max(clip.left, r.left);
      clip.top = Math.max(clip.top, r.top);
      clip.right = Math.min(clip.right, r.right);
      clip.bottom = Math.min(clip.bottom, r.bottom);
    }
    const rects = [...range.getClientRects()]
      .map((r) => ({ left: Math.max(r.left, clip.left), top: Math.max(r.top, clip.top), right: Math.min(r.right, clip.right), bottom: Math.min(r.bottom, clip.bottom) }))
      .filter((r) => r.right - r.left > 0 && r.bottom - r.top > 0);
    if (rects.length === 0) continue;
    texts.push({ node, parent, rects });
  }
  const unit = "(?:Go|Mo|Ko|o|Gio|Mio|GB|MB|KB|GHz|MHz|tok/s|Mo/s|Ko/s|o/s|s|min|ms|%|W|°C)";
  const pointFigure = new RegExp(`(?<![\\w.])\\d+\\.\\d+\\s?${unit}(?![\\w/])`, "u");
  const formal = /(?<![\p{L}])(vous|votre|vos|Vous|Votre|Vos)(?![\p{L}])|(?<![\p{L}])(Choisissez|Vérifiez|Relancez|Redémarrez|Réessayez|Cliquez|Appliquez|Installez|Démarrez|Enregistrez|Confirmez|Ouvrez|Sélectionnez|Ajoutez|Utilisez|Essayez|Attendez|Compactez|Placez|Réinstallez)(?![\p{L}])/u;
  // Each "vous" word must lie inside one of the quoted texts where the page
  // draws it (a quoted text may run over several elements): the places of
  // the quoted texts and of each text node in the page's whole text.
  const formalAll = new RegExp(formal.source, "gu");
  const whole = document.body.textContent;
  const spans = [];
  for (const q of quoted) {
    const pattern = new RegExp(q.trim().split(/\s+/).map((w) => w.replace(/[.*+?^${}()|[\]\\]/g, "\\$&")).join("\\s+"), "gu");
    for (const m of whole.matchAll(pattern)) spans.push([m.index, m.index + m[0].length]);
  }
  const offsets = new Map();
  const all = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
  for (let n = all.nextNode(), at = 0; n !== null; at += n.data.length, n = all.nextNode()) offsets.set(n, at);
  const unquotedFormal = (node) =>
    [...node.data.matchAll(formalAll)].some((m) => {
      const at = offsets.get(node) + m.index;
      return !spans.some(([from, to]) => at >= from && at + m[0].length <= to);
    });
  const modelFile = /[\w.+-]+\.gguf\b/i;
  // The technical details, and a stored file's place on disk, name files.
  const inDetails = (el) => el.closest("details > :not(summary), .stored-model-path") !== null;
  for (const { node, parent } of texts) {
    const text = node.data.replace(/\s+/g, " ").trim();
    const at = where(parent);
    const figure = text.match(pointFigure);
    if (figure !== null) problems.push(`a figure with a decimal point "${figure[0]}" in ${at}: "${text.slice(0, 80)}"`);
    const block = (parent.closest("p, li, label, button, h1, h2, h3, h4, div, span, td, summary") ?? parent).textContent.replace(/\s+/g, " ").trim();
    if (unquotedFormal(node)) problems.push(`"vous" in ${at}: "${block.slice(0, 120)}"`);
    if (modelFile.test(text) && !inDetails(parent)) problems.push(`a model file name in ${at}: "${text.slice(0, 100)}"`);
  }
  // Two texts drawn as one word: one ends and the next begins with a letter
  // or digit, on one line, with no room between them.
  const wordEnd = /[\p{L}\p{N}]$/u;
  const wordStart = /^[\p{L}\p{N}]/u;
  for (let i = 1; i < texts.length; i++) {
    const a = texts[i - 1];
    const b = texts[i];
    if (a.parent === b.parent || !wordEnd.test(a.node.data) || !wordStart.test(b.node.data)) continue;
    const last = a.rects[a.rects.length - 1];
    const first = b.rects[0];
    const sameLine = Math.abs(last.top - first.top) < 3 && Math.abs(last.bottom - first.bottom) < 3;
    const gap = first.left - last.right;
    if (sameLine && gap > -1 && gap < 2) problems.push(`two texts drawn as one word: "${a.node.data.trim().slice(-30)}${b.node.data.trim().slice(0, 30)}" (${where(a.parent)} + ${where(b.parent)})`);
  }
  // A text drawn over another.
  const cell = 64;
  const grid = new Map();
  texts.forEach((t, index) => {
    for (const r of t.rects) {
      for (let x = Math.floor(r.left / cell); x <= Math.floor(r.right / cell); x++)
        for (let y = Math.floor(r.top / cell); y <= Math.floor(r.bottom / cell); y++) {
          const key = `${x},${y}`;
          if (!grid.has(key)) grid.set(key, []);
          grid.get(key).push([index, r]);
        }
    }
  });
  const seen = new Set();
  for (const entries of grid.values()) {
    for (let i = 0; i < entries.length; i++)
      for (let j = i + 1; j < entries.length; j++) {
        const [ia, ra] = entries[i];
        const [ib, rb] = entries[j];
        if (ia === ib || seen.has(`${ia},${ib}`)) continue;
        const w = Math.min(ra.right, rb.right) - Math.max(ra.left, rb.left);
        const h = Math.min(ra.bottom, rb.bottom) - Math.max(ra.top, rb.top);
        if (w <= 2 || h <= 3) continue;
        const [a, b] = [texts[ia], texts[ib]];
        // A text under a scrolled-away or covered one is not drawn over: the
        // top of the two must be one of them.
        const x = Math.max(ra.left, rb.left) + w / 2;
        const y = Math.max(ra.top, rb.top) + h / 2;
        const top = document.elementFromPoint(x, y);
        if (top === null || !(a.parent.contains(top) || top.contains(a.parent) || b.parent.contains(top) || top.contains(b.parent))) continue;
        seen.add(`${ia},${ib}`);
        problems.push(`"${a.node.data.trim().slice(0, 30)}" (${where(a.parent)}) is drawn over "${b.node.data.trim().slice(0, 30)}" (${where(b.parent)})`);
      }
  }
  // Drawn but dead: a switch, box or list the user sees that takes no input
  // and says nothing of why (no title, no note beside it).
  for (const el of document.querySelectorAll("[role=switch], input[type=checkbox], input[type=radio], select")) {
    if (!shown(el) || root === null || !root.contains(el)) continue;
    const dead = el.disabled === true || el.getAttribute("aria-disabled") === "true";
    if (dead && (el.title ?? "") === "" && el.getAttribute("aria-describedby") === null)
      problems.push(`${where(el)} is drawn but dead: "${(el.closest("label, .setting-row, div")?.textContent ?? "").replace(/\s+/g, " ").trim().slice(0, 80)}"`);
  }
  return problems;
}

// Runs in the page on the element holding a refusal: its French sentence
// (the first node) and the folded "Détails techniques" block beneath it,
// whose text is not drawn until the user opens it.
export function foldedFailure(holder) {
  const folded = holder.querySelector("details.failure-details");
  return {
    sentence: holder.firstChild?.textContent ?? "",
    open: folded?.open ?? null,
    summary: folded?.querySelector("summary")?.textContent ?? "",
    details: folded?.querySelector("pre")?.textContent ?? "",
    drawn: folded?.querySelector("pre")?.checkVisibility() ?? null,
  };
}

// Runs in the page: why the text of the element `selector` is not drawn
// whole, or nothing. Its box must be as high as its lines, and no ancestor
// that clips (overflow, paint containment), nor the window, may cut a line.
export function cutText(selector) {
  const el = document.querySelector(selector);
  if (el === null || el.getClientRects().length === 0) return [`${selector} is not drawn`];
  const range = document.createRange();
  range.selectNodeContents(el);
  const lines = [...range.getClientRects()].filter((r) => r.width > 0 && r.height > 0);
  if (lines.length === 0) return [`${selector} draws no text`];
  const TOL = 1;
  const problems = [];
  const describe = (a) => `${a.tagName.toLowerCase()}${a.id ? `#${a.id}` : ""}${typeof a.className === "string" && a.className !== "" ? `.${a.className.trim().split(/\s+/).join(".")}` : ""}`;
  const top = Math.min(...lines.map((r) => r.top));
  const bottom = Math.max(...lines.map((r) => r.bottom));
  const box = el.getBoundingClientRect();
  if (box.height + TOL < bottom - top) problems.push(`${selector} is ${box.height.toFixed(1)} px high for ${(bottom - top).toFixed(1)} px of text`);
  if (el.scrollWidth > el.clientWidth + TOL || el.scrollHeight > el.clientHeight + TOL)
    problems.push(`${selector} overflows its box: ${el.scrollWidth}x${el.scrollHeight} in ${el.clientWidth}x${el.clientHeight}`);
  const inside = (r, a) => r.left >= a.left - TOL && r.right <= a.right + TOL && r.top >= a.top - TOL && r.bottom <= a.bottom + TOL;
  for (let a = el; a !== null && a !== document.documentElement; a = a.parentElement) {
    const style = getComputedStyle(a);
    const clips = style.overflowX !== "visible" || style.overflowY !== "visible" || /strict|content|paint/.test(style.contain);
    if (!clips) continue;
    const area = a.getBoundingClientRect();
    const cut = lines.find((r) => !inside(r, area));
    if (cut !== undefined) problems.push(`a line of ${selector} (${cut.top.toFixed(1)}..${cut.bottom.toFixed(1)}) is cut by ${describe(a)} (${area.top.toFixed(1)}..${area.bottom.toFixed(1)})`);
  }
  const view = { left: 0, top: 0, right: window.innerWidth, bottom: window.innerHeight };
  if (lines.some((r) => !inside(r, view))) problems.push(`a line of ${selector} runs past the window`);
  return problems;
}

// Runs in the page: why an element matching `selector` is not drawn whole
// (its border box cut by an ancestor that clips, or by the window), or
// nothing.
export function cutBoxes(selector) {
  const TOL = 1;
  const inside = (r, a) => r.left >= a.left - TOL && r.right <= a.right + TOL && r.top >= a.top - TOL && r.bottom <= a.bottom + TOL;
  const problems = [];
  const shown = [...document.querySelectorAll(selector)].filter((el) => el.getClientRects().length > 0);
  if (shown.length === 0) return [`nothing matching ${selector} is drawn`];
  for (const el of shown) {
    const box = el.getBoundingClientRect();
    const name = `${selector} « ${el.textContent.trim()} »`;
    for (let a = el.parentElement; a !== null && a !== document.documentElement; a = a.parentElement) {
      const style = getComputedStyle(a);
      if (style.overflowX === "visible" && style.overflowY === "visible" && !/strict|content|paint/.test(style.contain)) continue;
      const area = a.getBoundingClientRect();
      if (!inside(box, area)) problems.push(`${name} (${box.top.toFixed(1)}..${box.bottom.toFixed(1)}) is cut by ${a.tagName.toLowerCase()}.${String(a.className).trim().split(/\s+/).join(".")} (${area.top.toFixed(1)}..${area.bottom.toFixed(1)})`);
    }
    if (!inside(box, { left: 0, top: 0, right: window.innerWidth, bottom: window.innerHeight })) problems.push(`${name} runs past the window`);
  }
  return problems;
}
