// Company dashboard: while a batch is queued or running, polls the status of
// the company's searches every 3 s, updates the cards, and when a search's
// batch has ended and it can start again, starts its next batch by itself.
(function () {
  "use strict";
  var container = document.getElementById("search-cards");
  if (!container) return;
  var seenActive = {};
  var starting = false;

  function isActive(job) { return job && (job.status === "queued" || job.status === "running"); }

  function update(card, item) {
    var job = item.latest_job;
    var set = function (field, text) {
      var node = card.querySelector('[data-field="' + field + '"]');
      if (node) node.textContent = text;
    };
    set("insight", item.insight);
    set("new", item.total_new_found);
    set("raw", item.total_raw_found);
    set("duplicates", item.total_duplicate_hits);
    if (!job) return;
    set("percent", job.progress_percent + "%");
    set("message", job.progress_message);
    var bar = card.querySelector('[data-field="bar"] .progress-bar');
    if (bar) bar.style.width = Math.max(0, Math.min(100, job.progress_percent)) + "%";
  }

  var batches = window.GlantsNextBatch;

  function startNext(id) {
    starting = true;
    batches.start(id)
      .then(function () { window.location.reload(); })
      .catch(function () { starting = false; });
  }

  function poll() {
    if (starting) return;
    batches.status()
      .then(function (data) {
        if (!data || !data.ok) return;
        var anyActive = false;
        var reload = false;
        data.items.forEach(function (item) {
          var card = container.querySelector('[data-search-id="' + item.id + '"]');
          var active = batches.active(item);
          anyActive = anyActive || active;
          if (card) update(card, item);
          if (active) {
            seenActive[item.id] = true;
          } else if (seenActive[item.id]) {
            delete seenActive[item.id];
            if (batches.ready(item) && !starting) startNext(item.id);
            else reload = true;
          }
        });
        if (reload && !starting) window.location.reload();
        if (anyActive || starting) return;
        window.clearInterval(timer);
      })
      .catch(function () { /* the next poll tries again */ });
  }

  var timer = null;
  if (container.dataset.batchActive === "1") {
    timer = window.setInterval(poll, 3000);
    poll();
  }
})();
