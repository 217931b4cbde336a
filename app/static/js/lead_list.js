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

  function PagedList(wrap, list, setup) {
    var items = setup.rows.slice();
    var next = setup.next;
    var total = setup.count >= 0 ? Math.max(setup.count, items.length) : null;
    var rowHeight = 0;
    var shown = "";
    var pending = false;
    var loading = false;
    var failures = 0;
    var wanted = 0;  // the highest row index the view needs
    var status = document.getElementById("lead-list-shown");
    var nextLink = document.getElementById("lead-next-page");
    if (nextLink) nextLink.hidden = true;

    function length() {
      if (!next) return items.length;
      return total !== null ? Math.max(total, items.length + 1) : items.length + 1;
    }

    function say() {
      if (!status) return;
      if (!next) status.textContent = items.length === 1 ? "1 lead." : items.length + " leads.";
      else status.textContent = items.length + " de " + (total !== null ? total : "más de " + items.length) + " leads leídos; el resto llega al bajar.";
    }

    function measure() {
      var first = row(items[0], 0, 0, setup);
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
      if (wanted > items.length && next) load();
      var key = first + ":" + last + ":" + items.length;
      if (key === shown) return;
      shown = key;
      var rows = document.createDocumentFragment();
      for (var i = first; i < last; i += 1) rows.appendChild(row(items[i], i, Math.round(i * rowHeight), setup));
      list.replaceChildren(rows);
    }

    function schedule() {
      if (pending) return;
      pending = true;
      window.requestAnimationFrame(render);
    }

    // Reads the next page; goes on while the view needs rows that are not read yet.
    function load() {
      if (loading || !next) return;
      loading = true;
      var address = setup.api + (setup.api.indexOf("?") < 0 ? "?" : "&") + "after=" + encodeURIComponent(next) +
        "&limit=" + setup.page_rows;
      fetch(address, { headers: { Accept: "application/json" }, credentials: "same-origin" })
        .then(function (answer) {
          if (!answer.ok) throw new Error("HTTP " + answer.status);
          return answer.json();
        })
        .then(function (page) {
          loading = false;
          failures = 0;
          Array.prototype.push.apply(items, page.rows);
          next = page.next;
          if (!next) total = items.length;
          say();
          shown = "";
          render();
        })
        .catch(function () {
          loading = false;
          failures += 1;
          if (status) status.textContent = "No se pudieron leer más leads; se reintenta en unos segundos.";
          window.setTimeout(load, Math.min(2000 * failures, 15000));
        });
    }

    this.item = function (index) { return items[index]; };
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
