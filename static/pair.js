// The linked phone's page: photos from the camera or the gallery join a
// queue and are posted to /api/upload one at a time, in order (a slow phone
// on Wi-Fi does better with one transfer than with several competing). The
// device cookie set by the pairing page authorizes each upload. A photo whose
// upload fails stays in the queue with a retry button; the queue goes on
// with the next one meanwhile.
(function () {
  'use strict';

  var UPLOAD_URL = '/api/upload';
  // Long enough for a large photo over weak Wi-Fi plus processing on the
  // computer; short enough that a dead connection does not block the queue.
  var UPLOAD_TIMEOUT_MS = 5 * 60 * 1000;

  var queue = [];
  var busy = false;
  var added = 0;

  var $ = function (id) { return document.getElementById(id); };
  var listEl = $('queue');
  var tpl = $('item-tpl');

  function text(el, value) { el.textContent = value; }

  function showNotice(message) {
    var n = $('notice');
    if (message) { text(n, message); n.hidden = false; } else { n.hidden = true; }
  }

  // The badge at the top says whether the computer still accepts this phone;
  // a refused upload (403) is how the page learns that it was unlinked.
  function setLinked(linked) {
    var badge = $('link-state');
    if (badge.classList.contains('off') === !linked) return;
    badge.classList.toggle('off', !linked);
    text(badge.querySelector('.link-text'),
      linked ? 'Đã liên kết với máy tính này' : 'Không còn liên kết với máy tính này');
  }

  function updateCounts(reply) {
    if (typeof reply.count === 'number') {
      var desk = $('desk-count');
      desk.textContent = '';
      desk.appendChild(document.createTextNode('Máy tính hiện có '));
      var strong = document.createElement('strong');
      strong.textContent = String(reply.count);
      desk.appendChild(strong);
      desk.appendChild(document.createTextNode(' trang'));
    }
    if (typeof reply.session_pages === 'number') {
      var s = $('session-count');
      text(s, 'Điện thoại này đã gửi ' + reply.session_pages + ' ảnh trong phiên này');
      s.hidden = false;
    }
  }

  function refreshHeader() {
    $('queue-head').hidden = queue.length === 0;
    var failed = queue.filter(function (it) { return it.state === 'failed'; }).length;
    $('retry-all').hidden = failed < 2;
  }

  function setState(item, state, status, percent) {
    item.state = state;
    item.el.dataset.state = state;
    text(item.statusEl, status);
    if (typeof percent === 'number') {
      item.fillEl.style.width = percent + '%';
      item.barEl.setAttribute('aria-valuenow', String(Math.round(percent)));
    }
    refreshHeader();
  }

  function errorMessage(xhr) {
    var reply = null;
    try { reply = JSON.parse(xhr.responseText); } catch (e) { reply = null; }
    if (reply && typeof reply.error === 'string' && reply.error) return reply.error;
    if (xhr.status === 413) return 'Ảnh quá lớn (giới hạn 50 MB)';
    return 'Máy tính báo lỗi (mã ' + xhr.status + '). Hãy thử lại.';
  }

  function finish(item, ok, message) {
    busy = false;
    if (ok) {
      setState(item, 'done', message, 100);
      if (item.url) { URL.revokeObjectURL(item.url); item.url = null; }
    } else {
      setState(item, 'failed', message, 100);
    }
    pump();
  }

  function send(item) {
    busy = true;
    setState(item, 'sending', 'Đang gửi… 0%', 0);
    var form = new FormData();
    form.append('source', 'phone');
    form.append('name', item.file.name || '');
    form.append('file', item.file, item.file.name || 'anh.jpg');

    var xhr = new XMLHttpRequest();
    xhr.open('POST', UPLOAD_URL, true);
    xhr.timeout = UPLOAD_TIMEOUT_MS;
    xhr.upload.onprogress = function (e) {
      if (!e.lengthComputable || item.state !== 'sending') return;
      var p = Math.min(100, (e.loaded / e.total) * 100);
      setState(item, 'sending', 'Đang gửi… ' + Math.floor(p) + '%', p);
    };
    xhr.upload.onload = function () {
      setState(item, 'processing', 'Máy tính đang xử lý ảnh…', 100);
    };
    xhr.onload = function () {
      var reply = null;
      try { reply = JSON.parse(xhr.responseText); } catch (e) { reply = null; }
      if (xhr.status >= 200 && xhr.status < 300 && reply && reply.ok) {
        updateCounts(reply);
        setLinked(true);
        showNotice('');
        var number = reply.page && typeof reply.page.number === 'number' ? reply.page.number : null;
        finish(item, true, number ? 'Đã gửi — trang ' + number + ' trên máy tính' : 'Đã gửi');
        return;
      }
      if (xhr.status === 403) {
        setLinked(false);
        showNotice('Điện thoại này không còn liên kết với máy tính. Hãy quét lại mã QR trên máy tính.');
      }
      finish(item, false, errorMessage(xhr));
    };
    xhr.onerror = function () {
      finish(item, false, 'Không kết nối được với máy tính. Kiểm tra Wi-Fi hoặc cáp USB rồi bấm Thử lại.');
    };
    xhr.ontimeout = function () {
      finish(item, false, 'Máy tính không trả lời kịp. Hãy bấm Thử lại.');
    };
    xhr.send(form);
  }

  // Sends the first waiting photo, if nothing is being sent.
  function pump() {
    if (busy) return;
    for (var i = 0; i < queue.length; i++) {
      if (queue[i].state === 'waiting') { send(queue[i]); return; }
    }
  }

  function retry(item) {
    if (item.state !== 'failed') return;
    setState(item, 'waiting', 'Đang chờ gửi lại', 0);
    pump();
  }

  function remove(item) {
    if (item.state === 'sending' || item.state === 'processing') return;
    if (item.url) { URL.revokeObjectURL(item.url); item.url = null; }
    queue.splice(queue.indexOf(item), 1);
    item.el.remove();
    refreshHeader();
  }

  function enqueue(file) {
    added += 1;
    var el = tpl.content.firstElementChild.cloneNode(true);
    var item = {
      file: file,
      el: el,
      state: 'waiting',
      url: null,
      statusEl: el.querySelector('.item-status'),
      fillEl: el.querySelector('.bar-fill'),
      barEl: el.querySelector('.bar'),
    };
    var label = 'Ảnh ' + added + (file.name ? ' · ' + file.name : '');
    text(el.querySelector('.item-name'), label);
    el.querySelector('.bar').setAttribute('aria-label', 'Tiến độ gửi ' + label);
    try {
      item.url = URL.createObjectURL(file);
      el.querySelector('.thumb').src = item.url;
    } catch (e) { item.url = null; }
    el.querySelector('.retry').addEventListener('click', function () { retry(item); });
    el.querySelector('.remove').addEventListener('click', function () { remove(item); });
    queue.push(item);
    listEl.appendChild(el);
    refreshHeader();
  }

  function onPicked(e) {
    var input = e.target;
    var files = Array.prototype.slice.call(input.files || []);
    files.forEach(enqueue);
    // Let the same photo be picked again later (a change event needs a change).
    input.value = '';
    if (files.length) {
      listEl.lastElementChild.scrollIntoView({ block: 'nearest', behavior: 'smooth' });
    }
    pump();
  }

  $('camera').addEventListener('change', onPicked);
  $('gallery').addEventListener('change', onPicked);
  $('retry-all').addEventListener('click', function () {
    queue.forEach(function (it) {
      if (it.state === 'failed') setState(it, 'waiting', 'Đang chờ gửi lại', 0);
    });
    pump();
  });

  window.addEventListener('beforeunload', function (e) {
    var pending = queue.some(function (it) { return it.state !== 'done'; });
    if (pending) { e.preventDefault(); e.returnValue = ''; }
  });
})();
