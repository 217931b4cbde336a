// The map layer of a lead list: the points of the listed leads, read from the
// list's map endpoint (the same filters as the list) and clustered. A list with
// more points than the endpoint sends arrives as counts on a grid; zooming in
// reads the visible area again until its points are few enough to draw.
(function () {
  "use strict";

  var COLORS = { pending: "#e0a100", approved: "#0b6e4f", discarded: "#9aa3ad", merged: "#7b5bc4" };
  var LABELS = { pending: "Pendiente", approved: "Aprobado", discarded: "Descartado", merged: "Fusionado" };

  function text(value) {
    return value === null || value === undefined ? "" : String(value);
  }

  function popupContent(point) {
    var box = document.createElement("div");
    var strong = document.createElement("strong");
    var link = document.createElement("a");
    link.href = "/leads/" + encodeURIComponent(text(point.id));
    link.textContent = text(point.name);
    strong.appendChild(link);
    box.appendChild(strong);
    [window.Glants.label("category_group", point.category_group), point.city, point.phone, LABELS[point.status] || point.status].forEach(function (line) {
      if (!text(line)) return;
      box.appendChild(document.createElement("br"));
      box.appendChild(document.createTextNode(text(line)));
    });
    return box;
  }

  function cellIcon(count) {
    var size = Math.round(Math.min(64, 26 + Math.log(count) * 4));
    return L.divIcon({
      className: "map-cell",
      html: "<span>" + (count >= 10000 ? Math.round(count / 1000) + " mil" : String(count)) + "</span>",
      iconSize: [size, size],
    });
  }

  // Adds the layer of `api` to `map`. `onChange(total, shownText)` hears what the
  // map shows; `alsoShow()`, when given, names more places the first view must hold
  // (a job's search zones). Returns {refresh, bounds}: refresh reads the data again;
  // bounds are those of what the first answer drew (null before it).
  function attach(map, api, onChange, alsoShow) {
    var clusters = L.markerClusterGroup({ chunkedLoading: true, showCoverageOnHover: false, maxClusterRadius: 30 });
    var cells = L.layerGroup();
    map.addLayer(clusters);
    map.addLayer(cells);
    var whole = false;     // the last answer held every point of the list
    var asked = 0;         // answers older than the last question are dropped
    var fitted = false;
    var timer = null;
    var state = { bounds: null };

    function url(withArea) {
      if (!withArea) return api;
      var b = map.getBounds();
      var area = "south=" + b.getSouth().toFixed(5) + "&west=" + b.getWest().toFixed(5) +
        "&north=" + b.getNorth().toFixed(5) + "&east=" + b.getEast().toFixed(5);
      return api + (api.indexOf("?") < 0 ? "?" : "&") + area;
    }

    function draw(data, withArea) {
      clusters.clearLayers();
      cells.clearLayers();
      var bounds = [];
      var markers = (data.points || []).map(function (point) {
        bounds.push([point.lat, point.lng]);
        return L.circleMarker([point.lat, point.lng], {
          radius: 6, weight: 1, color: "#1f2933", fillColor: COLORS[point.status] || "#5f6b7a", fillOpacity: 0.9,
        }).bindPopup(function () { return popupContent(point); });
      });
      clusters.addLayers(markers);
      (data.cells || []).forEach(function (cell) {
        bounds.push([cell.lat, cell.lng]);
        L.marker([cell.lat, cell.lng], { icon: cellIcon(cell.count), keyboard: false })
          .on("click", function () { map.setView([cell.lat, cell.lng], Math.min(map.getZoom() + 2, 18)); })
          .addTo(cells);
      });
      whole = !withArea && !(data.cells || []).length;
      if (!fitted && bounds.length) {
        if (alsoShow) bounds = bounds.concat(alsoShow());
        state.bounds = L.latLngBounds(bounds);
        map.fitBounds(state.bounds, { padding: [20, 20], maxZoom: 14 });
        fitted = true;
      }
      var shown = data.cells && data.cells.length
        ? data.total + " leads en esta zona: acercá el mapa para ver cada punto."
        : data.total + (data.total === 1 ? " lead en el mapa." : " leads en el mapa.");
      if (!data.total) shown = withArea ? "Ningún lead en esta zona del mapa." : "Ningún lead de la lista tiene coordenadas.";
      if (onChange) onChange(data.total, shown);
    }

    function load(withArea) {
      asked += 1;
      var mine = asked;
      fetch(url(withArea), { headers: { Accept: "application/json" }, credentials: "same-origin" })
        .then(function (answer) {
          if (!answer.ok) throw new Error("HTTP " + answer.status);
          return answer.json();
        })
        .then(function (data) { if (mine === asked) draw(data, withArea); })
        .catch(function () { if (onChange) onChange(null, "No se pudieron leer los puntos del mapa."); });
    }

    map.on("moveend", function () {
      if (whole || !fitted) return;
      window.clearTimeout(timer);
      timer = window.setTimeout(function () { load(true); }, 250);
    });
    load(false);
    return {
      refresh: function () { load(fitted && !whole); },
      bounds: function () { return state.bounds; },
    };
  }

  window.GlantsLeadMap = { attach: attach, popupContent: popupContent };
})();
