// Job page: draws the live data (progress, counters, activity, newest leads,
// the search zones on the map, whose leads are lead_map.js's layer) and polls /api/jobs/{id}/live every 2 s while the job is queued or
// running. Every text from the data goes into the page as text, never as HTML.
(function () {
  "use strict";

  var POLL_MS = 2000;
  var STATUS_LABELS = { queued: "En cola", running: "En curso", completed: "Completado", failed: "Falló", canceled: "Cancelado" };
  var REVIEW_LABELS = { pending: "Pendiente", approved: "Aprobado", discarded: "Descartado", merged: "Fusionado" };
  var POINT_COLORS = { pending: "#e0a100", approved: "#0b6e4f", discarded: "#9aa3ad", merged: "#7b5bc4" };
  var EVENT_LABELS = {
    inicio: "inicio", zona_lista: "zona", keyword_inicio: "keyword", keyword_fin: "keyword", banco_compartido: "banco",
    subzona_inicio: "zona", subzona_fin: "zona", subzona_vacia: "zona", fin: "fin", fin_sin_nuevos: "fin",
    error: "error", cancelado: "cancelado", cancel_solicitado: "cancelar", reanudar: "reanudar",
    lead_nuevo_pa: "lead", lead_nuevo_osm: "lead", lead_nuevo_google_maps_web: "lead",
    fuente_google_maps_web: "fuente", fuente_error_google_maps_web: "error", fuente_error_pa: "error", fuente_error_osm: "error"
  };

  var dataNode = document.getElementById("page-data");
  if (!dataNode) return;
  var pageData = JSON.parse(dataNode.textContent);
  var live = pageData.live;
  var jobId = live.job.id;
  var wasActive = isActive(live.job.status);
  var failures = 0;

  function isActive(status) { return status === "queued" || status === "running"; }
  function $(id) { return document.getElementById(id); }

  function el(tag, className, text) {
    var node = document.createElement(tag);
    if (className) node.className = className;
    if (text !== undefined && text !== null) node.textContent = String(text);
    return node;
  }


  // ---- Progress and counters ----------------------------------------------------------
  function renderJob(job, metrics) {
    var percent = Math.max(0, Math.min(100, job.progress_percent || 0));
    var progress = $("job-progress");
    progress.querySelector(".progress-bar").style.width = percent + "%";
    progress.setAttribute("aria-valuenow", String(percent));
    progress.classList.toggle("is-active", job.status === "running");
    progress.classList.toggle("progress-failed", job.status === "failed");
    progress.classList.toggle("progress-canceled", job.status === "canceled");
    $("progress-percent").textContent = percent + " %";
    $("progress-message").textContent = job.progress_message || "";
    // The sweep's messages count results of the sources; the note beside them says how to read them.
    var note = $("progress-counts-note");
    if (note) note.hidden = !/ nuevos/.test(job.progress_message || "");
    var step = [];
    if (job.current_keyword) step.push("Palabra clave: " + job.current_keyword);
    if (job.current_scan_label) step.push("Zona: " + job.current_scan_label);
    $("progress-step").textContent = step.join(" · ");

    var badge = $("job-status");
    badge.textContent = STATUS_LABELS[job.status] || job.status;
    badge.className = "badge badge-" + job.status;

    var error = $("job-error");
    error.hidden = !job.error_message;
    error.textContent = job.error_message || "";

    $("cancel-form").hidden = !isActive(job.status);
    $("resume-form").hidden = !(job.status === "failed" || job.status === "canceled");

    var values = Object.assign({}, metrics, { processed_keywords: job.processed_keywords, total_keywords: job.total_keywords });
    document.querySelectorAll("[data-metric]").forEach(function (node) {
      var value = values[node.dataset.metric];
      if (value !== undefined && value !== null) node.textContent = String(value);
    });
  }

  // ---- Activity -------------------------------------------------------------------------
  function renderTimeline(events) {
    var list = $("timeline");
    list.textContent = "";
    if (!events.length) {
      list.appendChild(el("li", "empty", "Sin actividad todavía."));
      return;
    }
    // Newest first, so the latest step is always in view.
    events.slice().reverse().forEach(function (event) {
      var type = event.type || "";
      var isError = type === "error" || type.indexOf("fuente_error") === 0;
      var item = el("li", "timeline-item" + (isError ? " timeline-error" : ""));
      item.appendChild(el("span", "timeline-time", window.Glants.dateTime(event.created_at)));
      var message = el("span", "timeline-message");
      message.appendChild(el("span", "timeline-type", EVENT_LABELS[type] || type));
      message.appendChild(document.createTextNode(event.message || ""));
      item.appendChild(message);
      list.appendChild(item);
    });
  }

  // ---- Newest leads -----------------------------------------------------------------------
  function renderLeads(leads) {
    var body = $("recent-leads");
    body.textContent = "";
    if (!leads.length) {
      var row = el("tr");
      var cell = el("td", "muted", "Todavía no hay leads.");
      cell.colSpan = 6;
      row.appendChild(cell);
      body.appendChild(row);
      return;
    }
    leads.forEach(function (lead) {
      var row = el("tr");
      var name = el("td");
      var link = el("a", null, lead.name);
      link.href = "/leads/" + lead.id;
      name.appendChild(link);
      if (lead.duplicate_scope === "historical") {
        name.appendChild(document.createTextNode(" "));
        name.appendChild(el("span", "badge badge-historical", "Ya existente"));
      }
      row.appendChild(name);
      // Each cell names its column, for the phone layout where the header is hidden.
      var labelled = function (label, cell) {
        cell.dataset.label = label;
        return row.appendChild(cell);
      };
      labelled("Categoría", el("td", null, window.Glants.label("category_group", lead.category_group)));
      labelled("Ciudad", el("td", null, lead.city || ""));
      var phone = labelled("Teléfono", el("td", "nowrap", lead.phone_tel ? null : lead.phone_display || lead.phone || ""));
      if (lead.phone_tel) {
        var dial = phone.appendChild(el("a", null, lead.phone_display));
        dial.href = lead.phone_tel;
      }
      labelled("Puntaje", el("td", "num", lead.score));
      var status = labelled("Estado", el("td"));
      status.appendChild(el("span", "badge badge-" + lead.review_status, REVIEW_LABELS[lead.review_status] || lead.review_status));
      body.appendChild(row);
    });
  }

  // ---- Map ----------------------------------------------------------------------------------
  var map = null;
  var leadLayer = null;
  var zoneBounds = [];  // corners of the search zones, for the first view of the leads
  var centerLayer = null;
  var polls = 0;
  var fitted = false;

  function setupMap() {
    var box = $("job-map");
    if (!window.L || !box) {
      if (box) box.classList.add("no-tiles");
      return;
    }
    // A zoom bound of its own: the clusters need one even when the tile layer is gone.
    map = L.map(box, { scrollWheelZoom: false, attributionControl: true, maxZoom: 18 });
    var tiles = L.tileLayer("https://{s}.tile.openstreetmap.org/{z}/{x}/{y}.png", {
      maxZoom: 18,
      attribution: "© colaboradores de OpenStreetMap"
    });
    // Without the tile server the map stays a plain grid with the points on it.
    var tileFailures = 0;
    tiles.on("tileerror", function () {
      tileFailures += 1;
      if (tileFailures === 1) {
        box.classList.add("no-tiles");
        $("map-note").hidden = false;
        map.removeLayer(tiles);
      }
    });
    tiles.on("tileload", function () { box.classList.remove("no-tiles"); });
    box.classList.add("no-tiles");
    tiles.addTo(map);
    centerLayer = L.layerGroup().addTo(map);
    if (L.markerClusterGroup && window.GlantsLeadMap) {
      leadLayer = window.GlantsLeadMap.attach(map, box.dataset.mapApi, function (total) {
        if (total !== null) $("map-count").textContent = total === 1 ? "1 punto" : total + " puntos";
      }, function () { return zoneBounds; });
    }
    var job = live.job;
    if (job.latitude !== null && job.longitude !== null) map.setView([job.latitude, job.longitude], 11);
    else map.setView([-34.6, -64.2], 4);  // Argentina
  }

  // The scan centres of the live data; the leads are the layer of the listed leads.
  function renderMap(data) {
    if (!map) return;
    centerLayer.clearLayers();
    var bounds = [];
    (data.scan_centers || []).forEach(function (center) {
      var circle = L.circle([center.latitude, center.longitude], {
        radius: center.radius_meters, color: "#1d4f91", weight: 1, dashArray: "4 4", fillOpacity: 0.04, interactive: false
      }).addTo(centerLayer);
      var area = circle.getBounds();
      bounds.push(area.getNorthEast(), area.getSouthWest());
    });
    zoneBounds = bounds;
    if (!fitted && bounds.length) {
      map.fitBounds(bounds, { padding: [24, 24], maxZoom: 15 });
      fitted = true;
    }
  }

  function showFinished(status) {
    var box = $("job-finished");
    var words = { completed: "La búsqueda terminó.", failed: "La búsqueda se detuvo por un error.", canceled: "La búsqueda fue cancelada." };
    box.querySelector("[data-finished-text]").textContent = words[status] || "La búsqueda terminó.";
    box.className = "alert " + (status === "completed" ? "alert-success" : "alert-warning");
    box.hidden = false;
  }

  // ---- Polling --------------------------------------------------------------------------------
  function render(data) {
    live = data;
    document.dispatchEvent(new CustomEvent("glants:job-live", { detail: data }));
    renderJob(data.job, data.metrics);
    renderTimeline(data.timeline || []);
    renderLeads(data.leads || []);
    renderMap(data);
  }

  function poll() {
    fetch("/api/jobs/" + jobId + "/live", { headers: { Accept: "application/json" }, cache: "no-store" })
      .then(function (answer) {
        if (!answer.ok) throw new Error("HTTP " + answer.status);
        return answer.json();
      })
      .then(function (data) {
        failures = 0;
        render(data);
        var active = isActive(data.job.status);
        // The map follows the list's filters; while leads arrive it is read again now and then.
        polls += 1;
        if (leadLayer && (polls % 5 === 0 || !active)) leadLayer.refresh();
        if (active) {
          $("live-state").textContent = "Actualizando cada 2 s";
          window.setTimeout(poll, POLL_MS);
        } else {
          $("live-state").textContent = "";
          if (wasActive) showFinished(data.job.status);
        }
        wasActive = active;
      })
      .catch(function () {
        failures += 1;
        $("live-state").textContent = "Sin conexión con el servidor; reintentando…";
        window.setTimeout(poll, Math.min(POLL_MS * (failures + 1), 15000));
      });
  }

  // ---- Approve the visible leads -------------------------------------------------------------
  function setupApproveVisible() {
    var button = $("approve-visible");
    var result = $("approve-visible-result");
    button.addEventListener("click", function () {
      if (button.classList.contains("is-busy")) return;
      window.Glants.markBusy(button);
      result.textContent = "";
      fetch(button.dataset.url, { method: "POST", headers: { Accept: "application/json" } })
        .then(function (answer) {
          if (!answer.ok) throw new Error("HTTP " + answer.status);
          return answer.json();
        })
        .then(function (data) {
          result.className = "small text-success";
          result.textContent = data.approved === 1 ? "Se aprobó 1 lead." : "Se aprobaron " + data.approved + " leads.";
          if (!isActive(live.job.status)) poll();
        })
        .catch(function () {
          result.className = "small text-error";
          result.textContent = "No se pudo aprobar. Probá de nuevo.";
        })
        .finally(function () {
          button.classList.remove("is-busy");
          button.removeAttribute("aria-busy");
        });
    });
  }

  setupMap();
  render(live);
  setupApproveVisible();
  if (wasActive) window.setTimeout(poll, POLL_MS);
})();
