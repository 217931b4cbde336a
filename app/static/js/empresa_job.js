// Company job page: while the job is queued or running, polls its live view
// every 3 s and updates the progress; when it ends, reloads to show its leads.
(function () {
  "use strict";
  var box = document.getElementById("job-progress");
  if (!box || box.dataset.active !== "1") return;
  var id = box.dataset.jobId;
  var labels = { queued: "En cola", running: "En curso", completed: "Completado", failed: "Falló", canceled: "Cancelado" };
  var shownLeads = -1;

  function text(elementId, value) {
    var node = document.getElementById(elementId);
    if (node) node.textContent = value;
  }

  function poll() {
    fetch("/api/empresa/jobs/" + id + "/live", { credentials: "same-origin", cache: "no-store" })
      .then(function (answer) { return answer.ok ? answer.json() : null; })
      .then(function (data) {
        if (!data) return;
        var job = data.job;
        text("job-percent", job.progress_percent + "%");
        text("job-message", job.progress_message);
        text("job-raw", job.total_raw);
        text("job-processed", job.total_processed);
        text("job-duplicates", job.total_duplicates);
        var status = document.getElementById("job-status");
        if (status) {
          status.textContent = labels[job.status] || job.status;
          status.className = "badge badge-" + job.status;
        }
        var bar = document.getElementById("job-bar");
        if (bar) bar.style.width = Math.max(0, Math.min(100, job.progress_percent)) + "%";
        if (job.status !== "queued" && job.status !== "running") {
          window.clearInterval(timer);
          window.location.reload();
          return;
        }
        // New leads arrived: show them (the filters stay in the address).
        if (shownLeads >= 0 && data.leads.length !== shownLeads && !document.activeElement.closest("form")) {
          window.location.reload();
        }
        shownLeads = data.leads.length;
      })
      .catch(function () { /* the next poll tries again */ });
  }
  var timer = window.setInterval(poll, 3000);
  poll();
})();
