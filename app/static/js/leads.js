// The leads index: the map of the listed leads and the quick review that
// changes a lead's status in place instead of reloading the whole list.
(function () {
  "use strict";

  // Enough to show where the leads are; more would only slow the page down.
  var MAX_MAP_POINTS = 5000;
  var COLORS = { pending: "#e0a100", approved: "#0b6e4f" };
  var LABELS = { pending: "Pendiente", approved: "Aprobado", discarded: "Descartado", merged: "Fusionado" };
  var ACTIONS = [["approved", "Aprobar"], ["discarded", "Descartar"], ["pending", "Pendiente"]];

  function text(value) {
    return value === null || value === undefined ? "" : String(value);
  }

  function popupContent(point) {
    var box = document.createElement("div");
    var link = document.createElement("a");
    link.href = "/leads/" + point.id;
    link.textContent = text(point.name);
    var strong = document.createElement("strong");
    strong.appendChild(link);
    box.appendChild(strong);
    [point.category_group, point.city, point.phone, LABELS[point.status] || point.status].forEach(function (line) {
      if (!text(line)) return;
      box.appendChild(document.createElement("br"));
      box.appendChild(document.createTextNode(text(line)));
    });
    return box;
  }

  function drawMap() {
    var box = document.getElementById("leads-map");
    var note = document.getElementById("map-note");
    var source = document.getElementById("map-points");
    if (!box || !source) return;
    var points = [];
    try {
      points = JSON.parse(source.textContent) || [];
    } catch (error) {
      points = [];
    }
    if (!window.L) {
      box.classList.add("no-tiles");
      note.textContent = "No se pudo cargar el mapa.";
      return;
    }
    var map = L.map(box, { preferCanvas: true, scrollWheelZoom: false }).setView([-34.6, -63.6], 4);
    var tiles = L.tileLayer("https://tile.openstreetmap.org/{z}/{x}/{y}.png", {
      maxZoom: 18,
      attribution: "&copy; OpenStreetMap",
    }).addTo(map);
    tiles.on("tileerror", function () {
      box.classList.add("no-tiles");
      note.textContent = "No cargan los mosaicos del mapa (sin conexión); los puntos siguen visibles.";
    });
    var shown = points.slice(0, MAX_MAP_POINTS);
    var bounds = [];
    var renderer = L.canvas({ padding: 0.3 });
    shown.forEach(function (point) {
      var color = COLORS[point.status] || "#9aa3ad";
      L.circleMarker([point.lat, point.lng], {
        renderer: renderer, radius: 5, weight: 1, color: "#1f2933", fillColor: color, fillOpacity: 0.85,
      }).bindPopup(function () { return popupContent(point); }).addTo(map);
      bounds.push([point.lat, point.lng]);
    });
    if (bounds.length) map.fitBounds(bounds, { padding: [20, 20], maxZoom: 14 });
    if (!points.length) note.textContent = "Ningún lead de la lista tiene coordenadas.";
    else if (points.length > shown.length) {
      note.textContent = "Se muestran " + shown.length + " de " + points.length + " puntos en el mapa.";
    } else note.textContent = points.length + " leads en el mapa.";
  }

  // Rebuilds the row's badge and its two buttons for the new status.
  function setRowStatus(row, status) {
    var badge = row.children[6] && row.children[6].querySelector(".badge");
    if (badge) {
      badge.className = "badge badge-" + (LABELS[status] ? status : "other");
      badge.textContent = LABELS[status] || status;
    }
    var cell = row.children[7];
    if (!cell) return;
    cell.textContent = "";
    ACTIONS.filter(function (action) { return action[0] !== status; }).slice(0, 2).forEach(function (action) {
      var button = document.createElement("button");
      button.type = "button";
      button.className = "btn btn-small";
      button.value = action[0];
      button.textContent = action[1];
      cell.appendChild(button);
    });
  }

  function review(button) {
    var row = button.closest("li");
    var id = row && row.id.replace("lead-", "");
    if (!id || button.classList.contains("is-busy")) return;
    var announce = document.getElementById("quick-review-status");
    var name = row.querySelector("a").textContent;
    if (window.Glants && window.Glants.markBusy) window.Glants.markBusy(button);
    fetch("/api/leads/" + id + "/review", {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify({ review_status: button.value }),
    }).then(function (answer) {
      if (!answer.ok) throw new Error("estado " + answer.status);
      return answer.json();
    }).then(function (data) {
      var status = data.lead.review_status;
      setRowStatus(row, status);
      announce.textContent = name + ": " + (LABELS[status] || status) + ".";
      announce.className = "quick-review-status is-ok";
    }).catch(function () {
      button.classList.remove("is-busy");
      button.removeAttribute("aria-busy");
      announce.textContent = "No se pudo guardar la revisión de " + name + ". Probá de nuevo.";
      announce.className = "quick-review-status is-error";
    });
  }

  function enableQuickReview() {
    var list = document.getElementById("lead-list");
    if (!list || !window.fetch) return;
    list.addEventListener("click", function (event) {
      var button = event.target.closest("button[value]");
      if (button) review(button);
    });
    // The buttons only show once they work.
    list.classList.add("js-ready");
  }

  function start() {
    enableQuickReview();
    drawMap();
  }

  if (document.readyState === "loading") document.addEventListener("DOMContentLoaded", start);
  else start();
})();
