(function () {
  "use strict";
  var script = document.currentScript;
  var channel = script && typeof script.nonce === "string" ? script.nonce : "";
  var css = window.CSS;
  var escapeId = function (id) {
    if (css && typeof css.escape === "function") return css.escape(id);
    return String(id).replace(/[^A-Za-z0-9_-]/g, function (c) {
      return "\\" + c;
    });
  };
  var enabled = false;
  var outlined = null;
  var outlineBefore = "";

  function selectorOf(element) {
    var levels = [];
    var node = element;
    while (node && node.nodeType === 1 && levels.length < 8) {
      var tag = node.tagName.toLowerCase();
      if (node.id) {
        levels.unshift(tag + "#" + escapeId(node.id));
        break;
      }
      var parent = node.parentElement;
      if (parent) {
        var same = [];
        for (var i = 0; i < parent.children.length; i += 1)
          if (parent.children[i].tagName === node.tagName) same.push(parent.children[i]);
        if (same.length > 1) tag += ":nth-of-type(" + (same.indexOf(node) + 1) + ")";
      }
      levels.unshift(tag);
      node = parent;
    }
    return levels.join(" > ");
  }

  function clearOutline() {
    if (outlined) outlined.style.outline = outlineBefore;
    outlined = null;
    outlineBefore = "";
  }

  window.addEventListener("message", function (event) {
    if (event.source !== window.parent) return;
    var data = event.data;
    if (!data || typeof data !== "object" || data.channel !== channel || data.type !== "annotation-mode") return;
    enabled = data.enabled === true;
    document.documentElement.style.cursor = enabled ? "crosshair" : "";
    if (!enabled) clearOutline();
  });

  document.addEventListener(
    "click",
    function (event) {
      if (!enabled) return;
      event.preventDefault();
      event.stopPropagation();
      event.stopImmediatePropagation();
      var target = event.target;
      if (!target || target.nodeType !== 1) return;
      clearOutline();
      outlined = target;
      outlineBefore = target.style.outline;
      target.style.outline = "2px solid #60a5fa";
      var box = target.getBoundingClientRect();
      window.parent.postMessage(
        {
          channel: channel,
          type: "annotation-target",
          selector: selectorOf(target),
          text: String(target.innerText || target.textContent || "").trim().slice(0, 600),
          tag: target.tagName.toLowerCase(),
          rect: { x: Math.round(box.left), y: Math.round(box.top), width: Math.round(box.width), height: Math.round(box.height) },
        },
        "*"
      );
    },
    true
  );
})();
