// The company pages' follow-on start: once a search's batch has ended, the next
// one starts by itself while a company page stays open (the dashboard or a job
// page of that search). Shared by empresa_dashboard.js and empresa_job.js.
(function () {
  "use strict";
  window.GlantsNextBatch = {
    // Only a batch that completed goes on by itself: a failed or canceled one
    // waits for a person (it would only fail again).
    ready: function (item) {
      return Boolean(item && item.can_start && item.last_run_status === "completed" &&
                     !item.running_count && !item.queued_count);
    },
    active: function (item) { return Boolean(item && (item.running_count > 0 || item.queued_count > 0)); },
    // Starts the search's next batch; resolves with the address the answer led to
    // (the new batch's first job, or the dashboard when nothing was left).
    start: function (searchId) {
      return fetch("/empresa/searches/" + searchId + "/run", { method: "POST", credentials: "same-origin" })
        .then(function (answer) { return answer.url; });
    },
    status: function () {
      return fetch("/api/empresa/status", { credentials: "same-origin", cache: "no-store" })
        .then(function (answer) { return answer.ok ? answer.json() : null; });
    }
  };
})();
