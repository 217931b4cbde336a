// Scheduled searches: while jobs run, polls the status every 5 s, updates the
// latest-job cell of every row and reloads once nothing runs any more.
(function () {
  "use strict";
  var table = document.querySelector(".scheduled-table");
  if (!table) return;
  var labels = { queued: "En cola", running: "En curso", completed: "Completado", failed: "Falló", canceled: "Cancelado" };
  var wasActive = false;

  function poll() {
    fetch("/api/scheduled/status?selected_search_id=" + encodeURIComponent(table.dataset.selected || "0"),
          { credentials: "same-origin", cache: "no-store" })
      .then(function (answer) { return answer.ok ? answer.json() : null; })
      .then(function (data) {
        if (!data) return;
        var active = false;
        data.items.forEach(function (item) {
          var job = item.latest_job;
          if (!job) return;
          if (job.status === "queued" || job.status === "running") active = true;
          var cell = table.querySelector('tr[data-search-id="' + item.id + '"] [data-field="latest"]');
          if (!cell) return;
          cell.textContent = "";
          var badge = document.createElement("span");
          badge.className = "badge badge-" + job.status;
          badge.textContent = labels[job.status] || job.status;
          cell.appendChild(badge);
          cell.appendChild(document.createTextNode(" " + job.progress_percent + "%"));
        });
        if (wasActive && !active) window.location.reload();
        wasActive = active;
      })
      .catch(function () { /* the next poll tries again */ });
  }
  window.setInterval(poll, 5000);
  poll();
})();
