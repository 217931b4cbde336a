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

  function node(tag, className, content) {
    var element = document.createElement(tag);
    if (className) element.className = className;
    if (content !== undefined) element.textContent = text(content);
    return element;
  }

  function badge(status) {
    return node("span", "badge badge-" + (LABELS[status] ? status : "other"), LABELS[status] || status);
  }

  // The two review actions a lead of this status can take.
  function buttons(status) {
    var cell = document.createDocumentFragment();
    ACTIONS.filter(function (action) { return action[0] !== status; }).slice(0, 2).forEach(function (action) {
      var button = node("button", "btn btn-small", action[1]);
      button.type = "button";
      button.value = action[0];
      cell.appendChild(button);
    });
    return cell;
  }

  // One row as the server writes it: name, category, city, phone, e-mail, score,
  // status, buttons. Built from nodes: the texts come from the open web.
  function row(item, index, top) {
    var status = text(item[7]);
    var li = node("li");
    li.id = "lead-" + text(item[0]);
    li.dataset.index = String(index);
    li.style.top = top + "px";
    var name = node("span");
    name.title = text(item[1]);
    var link = node("a", null, item[1]);
    link.href = "/leads/" + encodeURIComponent(text(item[0]));
    name.appendChild(link);
    if (item[8]) {
      name.appendChild(document.createTextNode(" "));
      name.appendChild(node("span", "badge badge-historical", "histórico"));
    }
    li.appendChild(name);
    [item[2], item[3], item[4]].forEach(function (value) { li.appendChild(node("span", null, value)); });
    var email = node("span", null, item[5]);
    email.title = text(item[5]);
    li.appendChild(email);
    li.appendChild(node("span", null, item[6]));
    li.appendChild(node("span")).appendChild(badge(status));
    li.appendChild(node("span")).appendChild(buttons(status));
    return li;
  }

  // The whole list lives in `data`; only the rows near the screen are in the page, so a
  // list of tens of thousands of leads scrolls and answers like a short one.
  function VirtualList(list, data) {
    var rowHeight = 0;
    var shown = "";
    var pending = false;
    list.classList.add("is-virtual");

    function measure() {
      var first = row(data[0], 0, 0);
      list.replaceChildren(first);
      rowHeight = first.getBoundingClientRect().height + (parseFloat(getComputedStyle(first).marginBottom) || 0);
      list.style.height = Math.ceil(data.length * rowHeight) + "px";
      shown = "";
    }

    function render() {
      pending = false;
      var top = list.getBoundingClientRect().top + window.scrollY;
      var perScreen = Math.ceil(window.innerHeight / rowHeight);
      var first = Math.max(0, Math.floor((window.scrollY - top) / rowHeight) - perScreen);
      var last = Math.min(data.length, first + perScreen * 3 + 1);
      var key = first + ":" + last;
      if (key === shown) return;
      shown = key;
      var rows = document.createDocumentFragment();
      for (var i = first; i < last; i += 1) rows.appendChild(row(data[i], i, Math.round(i * rowHeight)));
      list.replaceChildren(rows);
    }

    function schedule() {
      if (pending) return;
      pending = true;
      window.requestAnimationFrame(render);
    }

    this.refresh = function () { shown = ""; render(); };
    this.item = function (index) { return data[index]; };
    measure();
    render();
    window.addEventListener("scroll", schedule, { passive: true });
    window.addEventListener("resize", function () { measure(); render(); });
  }

  // The status a row shows, from its badge ("badge badge-approved").
  function shownStatus(li) {
    var shown = li.children[6] && li.children[6].querySelector(".badge");
    var match = shown && /\bbadge-([a-z]+)\b/.exec(shown.className);
    return match ? match[1] : "";
  }

  // The page's counters by status (data-count="pending" ...) follow a review at once.
  function recount(from, to) {
    if (from === to) return;
    [[from, -1], [to, 1]].forEach(function (change) {
      document.querySelectorAll('[data-count="' + change[0] + '"]').forEach(function (counter) {
        var value = parseInt(counter.textContent, 10);
        if (!isNaN(value)) counter.textContent = String(Math.max(0, value + change[1]));
      });
    });
  }

  function review(button, view) {
    var li = button.closest("li");
    if (!li || button.classList.contains("is-busy")) return;
    var id = li.id.replace("lead-", "");
    var item = view && view.item(Number(li.dataset.index));
    var previous = item ? text(item[7]) : shownStatus(li);
    var announce = document.getElementById("quick-review-status");
    var name = li.querySelector("a").textContent;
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
      recount(previous, status);
      if (item) {
        item[7] = status;
        view.refresh();
      } else {
        li.children[6].replaceChildren(badge(status));
        li.children[7].replaceChildren(buttons(status));
      }
      announce.textContent = name + ": " + (LABELS[status] || status) + ".";
      announce.className = "quick-review-status is-ok";
    }).catch(function () {
      button.classList.remove("is-busy");
      button.removeAttribute("aria-busy");
      announce.textContent = "No se pudo guardar la revisión de " + name + ". Probá de nuevo.";
      announce.className = "quick-review-status is-error";
    });
  }

  function enableList() {
    var list = document.getElementById("lead-list");
    var source = document.getElementById("lead-data");
    if (!list) return;
    var view = null;
    try {
      var data = JSON.parse(source.textContent);
      if (data.length) view = new VirtualList(list, data);
    } catch (error) {
      view = null;  // the rows written by the server stay
    }
    if (!window.fetch) return;
    list.addEventListener("click", function (event) {
      var button = event.target.closest("button[value]");
      if (button) review(button, view);
    });
    // The buttons only show once they work.
    list.classList.add("js-ready");
  }

  function start() {
    enableList();
    // The map waits for the list: it is the slower part and the list is what a person reads first.
    window.setTimeout(drawMap, 0);
  }

  if (document.readyState === "loading") document.addEventListener("DOMContentLoaded", start);
  else start();
})();
