// Home page: a known category chip adds its name as a keyword line.
(function () {
  "use strict";
  var keywords = document.getElementById("job-keywords");
  if (!keywords) return;
  document.querySelectorAll(".chip[data-keyword]").forEach(function (chip) {
    chip.addEventListener("click", function () {
      var word = chip.dataset.keyword;
      var lines = keywords.value.split("\n").map(function (line) { return line.trim(); });
      if (lines.indexOf(word) === -1) {
        keywords.value = (keywords.value.replace(/\s+$/, "") + (keywords.value.trim() ? "\n" : "") + word);
      }
      chip.classList.add("chip-added");
      keywords.focus();
    });
  });
})();
