// Behaviour shared by every page: a sent form shows its button as busy (and
// cannot be sent twice); a form with data-confirm asks before it is sent.
(function () {
  "use strict";

  function markBusy(button) {
    if (!button) return;
    button.classList.add("is-busy");
    button.setAttribute("aria-busy", "true");
    if (button.dataset.busyText) button.textContent = button.dataset.busyText;
  }

  document.addEventListener("submit", function (event) {
    var form = event.target;
    if (!(form instanceof HTMLFormElement)) return;
    if (form.dataset.confirm && !window.confirm(form.dataset.confirm)) {
      event.preventDefault();
      return;
    }
    if (form.dataset.sending === "1") {
      event.preventDefault();
      return;
    }
    // GET forms (filters) may be sent again at once; posts only once.
    if ((form.method || "get").toLowerCase() === "post") form.dataset.sending = "1";
    markBusy(event.submitter || form.querySelector("button[type=submit], button:not([type])"));
  });

  // Coming back through the browser's history shows the page as it was left.
  window.addEventListener("pageshow", function (event) {
    if (!event.persisted) return;
    document.querySelectorAll("form[data-sending]").forEach(function (form) { delete form.dataset.sending; });
    document.querySelectorAll(".is-busy").forEach(function (button) {
      button.classList.remove("is-busy");
      button.removeAttribute("aria-busy");
    });
  });

  // The words for stored codes, from the one table the server writes into every page.
  var labels = null;
  function labelTable() {
    if (labels) return labels;
    var node = document.getElementById("glants-labels");
    try { labels = node ? JSON.parse(node.textContent) : {}; } catch (e) { labels = {}; }
    return labels;
  }
  function label(kind, code) {
    if (code === null || code === undefined || code === "") return "";
    var table = labelTable()[kind] || {};
    // A code outside the table (a group added on the taxonomy page) shows as stored, as the server shows it.
    return Object.prototype.hasOwnProperty.call(table, code) ? table[code] : String(code);
  }

  window.Glants = window.Glants || {};
  window.Glants.markBusy = markBusy;
  window.Glants.label = label;

  // "2026-12-19T03:43:00" (UTC) as the pages write every date: "19/12/2026 00:43", local clock.
  window.Glants.dateTime = function (stamp) {
    if (!stamp) return "";
    var date = new Date(String(stamp).replace(" ", "T") + (/[zZ]|[+-]\d\d:?\d\d$/.test(stamp) ? "" : "Z"));
    if (isNaN(date.getTime())) return String(stamp);
    function two(n) { return (n < 10 ? "0" : "") + n; }
    return two(date.getDate()) + "/" + two(date.getMonth() + 1) + "/" + date.getFullYear() + " "
      + two(date.getHours()) + ":" + two(date.getMinutes());
  };
})();
