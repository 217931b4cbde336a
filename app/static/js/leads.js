// The leads index: the map of the listed leads (the list itself is lead_list.js).
(function () {
  "use strict";

  function drawMap() {
    var box = document.getElementById("leads-map");
    var note = document.getElementById("map-note");
    if (!box) return;
    if (!window.L || !window.GlantsLeadMap || !L.markerClusterGroup) {
      box.classList.add("no-tiles");
      note.textContent = "No se pudo cargar el mapa.";
      return;
    }
    // A zoom bound of its own: the clusters need one even without the tile layer.
    var map = L.map(box, { preferCanvas: true, scrollWheelZoom: false, maxZoom: 18 }).setView([-34.6, -63.6], 4);
    var tiles = L.tileLayer("https://tile.openstreetmap.org/{z}/{x}/{y}.png", {
      maxZoom: 18,
      attribution: "&copy; OpenStreetMap",
    }).addTo(map);
    var tilesFailed = false;
    tiles.on("tileerror", function () {
      tilesFailed = true;
      box.classList.add("no-tiles");
    });
    window.GlantsLeadMap.attach(map, box.dataset.mapApi, function (total, shown) {
      note.textContent = shown + (tilesFailed ? " No cargan los mosaicos del mapa (sin conexión)." : "");
    });
  }

  // The map waits for the list: the list is what a person reads first.
  function start() { window.setTimeout(drawMap, 0); }
  if (document.readyState === "loading") document.addEventListener("DOMContentLoaded", start);
  else start();
})();
