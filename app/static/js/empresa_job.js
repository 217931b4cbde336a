// Company job page: while the job is queued or running, polls its live view
// every 3 s and updates the progress; when it ends, reloads to show its leads.
// While the page stays open it also follows its search's batch: once the batch
// has ended, the next one starts by itself and the page moves to its first job.
(function () {
  "use strict";
  var box = document.getElementById("job-progress");
  if (!box) return;
  var id = box.dataset.jobId;
  var searchId = box.dataset.searchId;
  var followKey = "glants-follow-batch-" + searchId;
  var labels = { queued: "En cola", running: "En curso", completed: "Completado", failed: "Falló", canceled: "Cancelado" };
  var shownLeads = -1;
  var batches = window.GlantsNextBatch;

  function text(elementId, value) {
    var node = document.getElementById(elementId);
    if (node) node.textContent = value;
  }

  // ---- The search's batch -------------------------------------------------------------
  var seenBatch = false;
  try { seenBatch = window.sessionStorage.getItem(followKey) === "1"; } catch (error) { seenBatch = false; }
  var batchTimer = null;

  function remember(active) {
    seenBatch = seenBatch || active;
    try {
      if (seenBatch) window.sessionStorage.setItem(followKey, "1");
      else window.sessionStorage.removeItem(followKey);
    } catch (error) { /* the batch is followed while the page stays open */ }
  }

  function followBatch() {
    if (!batches || !searchId) return;
    batches.status().then(function (data) {
      if (!data || !data.ok) return;
      var item = data.items.filter(function (entry) { return String(entry.id) === searchId; })[0];
      if (!item) return;
      if (batches.active(item)) {
        remember(true);
        if (!batchTimer) batchTimer = window.setInterval(followBatch, 3000);
        return;
      }
      if (batchTimer) window.clearInterval(batchTimer);
      batchTimer = null;
      var go = seenBatch && batches.ready(item);
      seenBatch = false;
      remember(false);
      if (!go) return;
      var note = document.getElementById("next-batch-note");
      if (note) note.hidden = false;
      batches.start(searchId).then(function (url) {
        if (url && url.indexOf("/empresa/jobs/") >= 0) window.location.assign(url);
      });
    }).catch(function () { /* the next look tries again */ });
  }

  // ---- The job itself ------------------------------------------------------------------
  var timer = null;
  function poll() {
    fetch("/api/empresa/jobs/" + id + "/live", { credentials: "same-origin", cache: "no-store" })
      .then(function (answer) { return answer.ok ? answer.json() : null; })
      .then(function (data) {
        if (!data) return;
        var job = data.job;
        text("job-percent", job.progress_percent + "%");
        text("job-message", job.progress_message);
        var note = document.getElementById("progress-counts-note");
        if (note) note.hidden = !/ nuevos/.test(job.progress_message || "");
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
          remember(true);  // the reloaded page goes on following the batch
          window.location.reload();
          return;
        }
        // New leads arrived: show them (the filters stay in the address).
        if (shownLeads >= 0 && data.leads.length !== shownLeads && !document.activeElement.closest("form")) {
          remember(true);
          window.location.reload();
        }
        shownLeads = data.leads.length;
      })
      .catch(function () { /* the next poll tries again */ });
  }
  if (box.dataset.active === "1") {
    remember(true);
    timer = window.setInterval(poll, 3000);
    poll();
  } else {
    followBatch();
  }
})();
