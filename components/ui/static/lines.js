// Highlights the lines named by #L10-20 (a single #L10 needs no script: CSS :target).
"use strict";
(function () {
  function mark() {
    document.querySelectorAll("tr.hl").forEach(function (r) { r.classList.remove("hl"); });
    var m = /^#L(\d+)-L?(\d+)$/.exec(location.hash);
    if (!m) return;
    var a = Math.min(+m[1], +m[2]), b = Math.max(+m[1], +m[2]);
    for (var i = a; i <= b; i++) {
      var r = document.getElementById("L" + i);
      if (r) r.classList.add("hl");
    }
    var first = document.getElementById("L" + a);
    if (first) first.scrollIntoView();
  }
  // Shift-click on a line number extends the selection to a range.
  document.addEventListener("click", function (e) {
    var t = e.target;
    if (!e.shiftKey || !t.matches || !t.matches("td.ln a")) return;
    var m = /^#L(\d+)/.exec(location.hash), n = t.textContent;
    if (!m) return;
    e.preventDefault();
    location.hash = "#L" + Math.min(+m[1], +n) + "-" + Math.max(+m[1], +n);
  });
  window.addEventListener("hashchange", mark);
  mark();
})();
