// Told when it ends: while a job runs, its progress shows in the tab's title;
// when it completes or fails, a browser notification says so, if the person
// asked for it with the page's button and the browser allows it. Follows the
// live data that the page's own script announces with a "glants:job-live" event.
(function () {
  "use strict";

  var ENDED = { completed: "Terminada", failed: "Falló", canceled: "Cancelada" };
  var baseTitle = document.title;
  var wasActive = null;
  var wanted = false;
  var button = document.getElementById("notify-toggle");
  var note = document.getElementById("notify-state");
  var supported = "Notification" in window;

  function isActive(status) { return status === "queued" || status === "running"; }

  function say(text) { if (note) note.textContent = text; }

  function notify(job) {
    if (!wanted || !supported || window.Notification.permission !== "granted") return;
    var name = document.querySelector("[data-job-name]");
    var title = (job.status === "completed" ? "Terminó la búsqueda " : "Se detuvo la búsqueda ")
      + "«" + (name ? name.dataset.jobName : "#" + job.id) + "»";
    var body = job.status === "completed"
      ? "Ya podés revisar sus leads."
      : (job.error_message || "Se detuvo por un error.");
    try {
      new window.Notification(title, { body: body, tag: "glants-job-" + job.id });
    } catch (e) {
      // A browser that only notifies through a service worker: the title says it all the same.
    }
  }

  document.addEventListener("glants:job-live", function (event) {
    var job = event.detail && event.detail.job;
    if (!job) return;
    var active = isActive(job.status);
    if (active) {
      document.title = Math.max(0, Math.min(100, job.progress_percent || 0)) + " % · " + baseTitle;
    } else if (wasActive) {
      // Only a job that ended while the page was open says so in its title.
      document.title = (ENDED[job.status] ? ENDED[job.status] + " · " : "") + baseTitle;
      if (job.status === "completed" || job.status === "failed") notify(job);
    }
    if (button) button.hidden = !active || !supported || wanted;
    wasActive = active;
  });

  if (!button) return;
  button.addEventListener("click", function () {
    window.Notification.requestPermission().then(function (permission) {
      wanted = permission === "granted";
      button.hidden = wanted;
      say(wanted ? "Te avisamos cuando termine." : "El navegador no permite avisos: el título de la pestaña muestra el avance.");
    });
  });
})();
