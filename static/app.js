// First desktop page: lists the session's pages with their thumbnails and
// refreshes the list whenever the store's revision changes.
(function () {
  "use strict";

  var list = document.getElementById("pages");
  var status = document.getElementById("status");
  var revision = null;

  var LAYOUTS = { full: "A4", half: "1/2 A4", quarter: "1/4 A4" };

  function render(data) {
    list.textContent = "";
    data.pages.forEach(function (page) {
      var item = document.createElement("li");
      item.className = "page";
      var img = document.createElement("img");
      img.src = page.thumb;
      img.alt = "Trang " + page.number;
      img.loading = "lazy";
      var caption = document.createElement("div");
      caption.className = "caption";
      caption.textContent = "Trang " + page.number + " · " + (LAYOUTS[page.layout] || page.layout);
      item.appendChild(img);
      item.appendChild(caption);
      list.appendChild(item);
    });
    var link = data.linked
      ? "Đã liên kết: " + data.device_name + " (" + data.mode_label + ")"
      : "Chưa liên kết điện thoại";
    status.textContent = (data.count === 0 ? "Chưa có trang nào." : data.count + " trang.") + " " + link;
  }

  function refresh() {
    fetch("/api/pages", { cache: "no-store" })
      .then(function (r) { return r.json(); })
      .then(function (data) {
        if (!data.ok) throw new Error(data.error || "");
        if (data.revision !== revision) {
          revision = data.revision;
          render(data);
        }
      })
      .catch(function () {
        status.textContent = "Không kết nối được máy chủ.";
      })
      .then(function () { setTimeout(refresh, 2000); });
  }

  refresh();
})();
