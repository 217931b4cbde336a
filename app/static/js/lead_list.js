// The lead list of the leads index, the job page and the company job page. The
// server writes the first page; this script reads the following pages from the
// list's endpoint (same filters, one keyset page at a time) as the list scrolls,
// and keeps in the page only the rows near the visible part, so a list of a
// hundred thousand leads scrolls like a short one. The quick review forms are
// sent without leaving the page.
(function () {
  "use strict";

  var LABELS = { pending: "Pendiente", approved: "Aprobado", discarded: "Descartado", merged: "Fusionado" };
  var ACTIONS = [["approved", "Aprobar"], ["discarded", "Descartar"], ["pending", "Pendiente"]];

  function text(value) {
    return value === null || value === undefined ? "" : String(value);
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

  function hidden(name, value) {
    var input = node("input");
    input.type = "hidden";
    input.name = name;
    input.value = value;
    return input;
  }

  // The two quick reviews of a lead in this status, as the server writes them.
  function reviewForms(id, status, setup) {
    var cell = document.createDocumentFragment();
    ACTIONS.filter(function (action) { return action[0] !== status; }).slice(0, 2).forEach(function (action) {
      var form = node("form");
      form.method = "post";
      form.action = setup.review_base + encodeURIComponent(text(id)) + "/quick-review";
      form.appendChild(hidden("review_status", action[0]));
      form.appendChild(hidden("next_url", setup.next_url));
      var button = node("button", "btn btn-small", action[1]);
      button.type = "submit";
      form.appendChild(button);
      cell.appendChild(form);
    });
    return cell;
  }

  // A contact's cell: its text, and its badge ([label, class] or null) on a line under it.
  function contactCell(value, contact) {
    var cell = node("span", null, value);
    if (contact) cell.appendChild(node("span", "lead-contacts")).appendChild(node("span", "badge " + text(contact[1]), contact[0]));
    return cell;
  }

  // The phone's cell as the server writes it: the number as dialled, linked to dial,
  // then its badge, its line type and a chat link for a mobile. `view` is
  // [display, tel, national, line, chat] or null.
  function phoneCell(value, contact, view) {
    if (!view) return contactCell(value, contact);
    var cell = node("span");
    if (view[1]) {
      var dial = cell.appendChild(node("a", null, view[0]));
      dial.href = view[1];
      dial.title = view[2] ? "Desde Argentina: " + view[2] : text(view[0]);
    } else {
      cell.textContent = text(view[0]);
    }
    if (!contact && !view[3] && !view[4]) return cell;
    var under = cell.appendChild(node("span", "lead-contacts"));
    if (contact) under.appendChild(node("span", "badge " + text(contact[1]), contact[0]));
    if (view[3]) {
      under.appendChild(document.createTextNode(" "));
      under.appendChild(node("span", "badge badge-neutral", view[3]));
    }
    if (view[4]) {
      under.appendChild(document.createTextNode(" "));
      var chat = under.appendChild(node("a", "chat-link", "WhatsApp"));
      chat.href = view[4];
      chat.target = "_blank";
      chat.rel = "noopener noreferrer";
      chat.title = "Abrir el chat de WhatsApp";
    }
    return cell;
  }

  // One row: [id, name, category, city, phone, email, score, status, historical,
  // e-mail badge, phone badge, phone view].
  // Built from nodes: the texts come from the open web.
  function row(item, index, top, setup) {
    var li = node("li");
    li.dataset.index = String(index);
    li.style.top = top + "px";
    if (!item) {
      li.className = "is-loading";
      li.appendChild(node("span", "muted", "Cargando…"));
      return li;
    }
    var status = text(item[7]);
    li.id = "lead-" + text(item[0]);
    var name = node("span");
    name.title = text(item[1]);
    if (setup.link_names) {
      var link = node("a", null, item[1]);
      link.href = "/leads/" + encodeURIComponent(text(item[0]));
      name.appendChild(link);
    } else {
      name.appendChild(node("strong", null, item[1]));
    }
    if (item[8]) {
      name.appendChild(document.createTextNode(" "));
      name.appendChild(node("span", "badge badge-historical", "histórico"));
    }
    li.appendChild(name);
    [item[2], item[3]].forEach(function (value) { li.appendChild(node("span", null, value)).title = text(value); });
    li.appendChild(phoneCell(item[4], item[10], item[11]));
    var email = contactCell(item[5], item[9]);
    email.title = text(item[5]);
    li.appendChild(email);
    li.appendChild(node("span", null, item[6]));
    li.appendChild(node("span")).appendChild(badge(status));
    // A block cell: forms may not sit inside a span.
    li.appendChild(node("div")).appendChild(reviewForms(item[0], status, setup));
    return li;
  }

  // The rows read so far, as the keyset pages they came in: each page keeps its
  // place in the list, the cursor it was read from and the one after it; the rows
  // of pages far from the view are let go and read again from their cursor when
  // the view comes back, so the page holds a few thousand rows at most however far
  // the list is scrolled. The first page (written by the server) is always kept.
  function Pages(first, next) {
    var pages = [{ start: 0, length: first.length, rows: first, cursor: null, next: next }];

    this.read = function () { var last = pages[pages.length - 1]; return last.start + last.length; };
    this.next = function () { return pages[pages.length - 1].next; };

    function find(index) {
      var low = 0;
      var high = pages.length - 1;
      while (low < high) {
        var middle = (low + high + 1) >> 1;
        if (pages[middle].start <= index) low = middle; else high = middle - 1;
      }
      var page = pages[low];
      return index >= page.start && index < page.start + page.length ? page : null;
    }

    this.item = function (index) {
      var page = find(index);
      return page && page.rows ? page.rows[index - page.start] : undefined;
    };

    this.append = function (rows, next) {
      var last = pages[pages.length - 1];
      pages.push({ start: last.start + last.length, length: rows.length, rows: rows, cursor: last.next, next: next });
    };

    // The first page between the two indexes whose rows were let go.
    this.missing = function (from, to) {
      for (var index = Math.max(0, from); index < Math.min(to, this.read()); ) {
        var page = find(index);
        if (!page) return null;
        if (!page.rows) return page;
        index = page.start + page.length;
      }
      return null;
    };

    this.keepOnly = function (from, to) {
      pages.forEach(function (page, number) {
        if (number > 0 && page.rows && (page.start + page.length < from || page.start > to)) page.rows = null;
      });
    };
  }

  function PagedList(wrap, list, setup) {
    var pages = new Pages(setup.rows.slice(), setup.next);
    var total = setup.count >= 0 ? Math.max(setup.count, setup.rows.length) : null;
    var rowHeight = 0;
    var shown = "";
    var pending = false;
    var loading = false;
    var failures = 0;
    var wanted = 0;  // the highest row index the view needs
    var needed = [0, 0];  // the rows around the view whose pages must be in the page
    var status = document.getElementById("lead-list-shown");
    var nextLink = document.getElementById("lead-next-page");
    if (nextLink) nextLink.hidden = true;
    var KEPT = Math.max(1000, 2 * setup.page_rows);  // rows kept on each side of the view

    function length() {
      var read = pages.read();
      if (!pages.next()) return read;
      return total !== null ? Math.max(total, read + 1) : read + 1;
    }

    function say() {
      if (!status) return;
      var read = pages.read();
      if (!pages.next()) status.textContent = read === 1 ? "1 lead." : read + " leads.";
      else status.textContent = read + " de " + (total !== null ? total : "más de " + read) + " leads leídos; el resto llega al bajar.";
    }

    function measure() {
      var first = row(pages.item(0), 0, 0, setup);
      list.replaceChildren(first);
      rowHeight = first.getBoundingClientRect().height + (parseFloat(getComputedStyle(first).marginBottom) || 0);
      if (!rowHeight) rowHeight = 56;
      shown = "";
    }

    function render() {
      pending = false;
      list.style.height = Math.ceil(length() * rowHeight) + "px";
      // Where the list starts inside its scrolling box.
      var top = list.getBoundingClientRect().top - wrap.getBoundingClientRect().top + wrap.scrollTop;
      var view = wrap.clientHeight || window.innerHeight;
      var perScreen = Math.max(1, Math.ceil(view / rowHeight));
      var first = Math.max(0, Math.floor((wrap.scrollTop - top) / rowHeight) - perScreen);
      var last = Math.min(length(), first + perScreen * 3 + 1);
      wanted = last + perScreen * 2;
      needed = [first, last];
      if ((wanted > pages.read() && pages.next()) || pages.missing(first, last)) load();
      var key = first + ":" + last + ":" + pages.read() + ":" + (pages.item(first) ? 1 : 0) + (pages.item(last - 1) ? 1 : 0);
      if (key === shown) return;
      shown = key;
      var rows = document.createDocumentFragment();
      for (var i = first; i < last; i += 1) rows.appendChild(row(pages.item(i), i, Math.round(i * rowHeight), setup));
      list.replaceChildren(rows);
    }

    function schedule() {
      if (pending) return;
      pending = true;
      window.requestAnimationFrame(render);
    }

    function fetchRows(cursor, limit) {
      var address = setup.api + (setup.api.indexOf("?") < 0 ? "?" : "&") + "after=" + encodeURIComponent(cursor) +
        "&limit=" + limit;
      return fetch(address, { headers: { Accept: "application/json" }, credentials: "same-origin" })
        .then(function (answer) {
          if (!answer.ok) throw new Error("HTTP " + answer.status);
          return answer.json();
        });
    }

    // Reads a page the view shows but that was let go, else the next page of the
    // list; goes on while the view needs rows that are not in the page.
    function load() {
      if (loading) return;
      var again = pages.missing(needed[0], needed[1]);
      if (!again && !(wanted > pages.read() && pages.next())) return;
      loading = true;
      var reading = again ? fetchRows(again.cursor, again.length) : fetchRows(pages.next(), setup.page_rows);
      reading.then(function (answer) {
        loading = false;
        failures = 0;
        if (again) {
          again.rows = answer.rows.slice(0, again.length);
        } else {
          pages.append(answer.rows, answer.next);
          if (!answer.next) total = pages.read();
        }
        pages.keepOnly(needed[0] - KEPT, needed[1] + KEPT);
        say();
        shown = "";
        render();
      }).catch(function () {
        loading = false;
        failures += 1;
        if (status) status.textContent = "No se pudieron leer más leads; se reintenta en unos segundos.";
        window.setTimeout(load, Math.min(2000 * failures, 15000));
      });
    }

    this.item = function (index) { return pages.item(index); };
    this.refresh = function () { shown = ""; render(); };
    wrap.classList.add("is-scrolling");
    list.classList.add("is-virtual");
    measure();
    say();
    render();
    wrap.addEventListener("scroll", schedule, { passive: true });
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

  function review(form, view, setup) {
    var li = form.closest("li");
    var button = form.querySelector("button");
    if (!li || !button || button.classList.contains("is-busy")) return;
    var status = form.querySelector("input[name=review_status]").value;
    var item = view && view.item(Number(li.dataset.index));
    var previous = item ? text(item[7]) : shownStatus(li);
    var announce = document.getElementById("quick-review-status");
    var nameNode = li.querySelector("a, strong");
    var name = nameNode ? nameNode.textContent : "";
    if (window.Glants && window.Glants.markBusy) window.Glants.markBusy(button);
    // The review answers with a redirect back to the page; its arrival is the confirmation.
    fetch(form.action, {
      method: "POST",
      body: new URLSearchParams(new FormData(form)),
      redirect: "manual",
      credentials: "same-origin",
    }).then(function (answer) {
      if (!(answer.type === "opaqueredirect" || answer.ok)) throw new Error("estado " + answer.status);
      recount(previous, status);
      if (item) {
        item[7] = status;
        view.refresh();
      } else {
        li.children[6].replaceChildren(badge(status));
        li.children[7].replaceChildren(reviewForms(li.id.replace("lead-", ""), status, setup));
      }
      if (announce) {
        announce.textContent = name + ": " + (LABELS[status] || status) + ".";
        announce.className = "quick-review-status is-ok";
      }
    }).catch(function () {
      button.classList.remove("is-busy");
      button.removeAttribute("aria-busy");
      if (announce) {
        announce.textContent = "No se pudo guardar la revisión de " + name + ". Probá de nuevo.";
        announce.className = "quick-review-status is-error";
      }
    });
  }

  function start() {
    var list = document.getElementById("lead-list");
    var source = document.getElementById("lead-list-data");
    if (!list || !source || !window.fetch) return;
    var setup;
    try {
      setup = JSON.parse(source.textContent);
    } catch (error) {
      return;  // the rows written by the server and the page links stay
    }
    var view = setup.rows.length ? new PagedList(list.closest(".lead-list-wrap"), list, setup) : null;
    list.addEventListener("submit", function (event) {
      var form = event.target.closest("form");
      if (!form) return;
      event.preventDefault();
      review(form, view, setup);
    });
  }

  if (document.readyState === "loading") document.addEventListener("DOMContentLoaded", start);
  else start();
})();
