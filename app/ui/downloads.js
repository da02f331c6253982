'use strict';
/* DownloadProgress: how a download job (status, received, total, error as the state route
   sends them) is shown in the rows and the full player.

   DownloadProgress.active(job) -> boolean       queued or transferring
   DownloadProgress.fraction(job) -> number|null  received of total, null when the total is unknown
   DownloadProgress.text(job) -> string           "1,2 MB de 3,4 MB", "1,2 MB" or "Em fila"
   DownloadProgress.bar(job, tr) -> Element       a <progress> (indeterminate without a total)
                                                   with its text as accessible value */
var DownloadProgress = (function () {
  function active(job) {
    return !!job && (job.status === 'queued' || job.status === 'downloading');
  }

  function fraction(job) {
    if (!job || !(job.total > 0)) return null;
    return Math.max(0, Math.min(1, (Number(job.received) || 0) / job.total));
  }

  function size(bytes) {
    var mb = (Number(bytes) || 0) / 1048576;
    return new Intl.NumberFormat(undefined, { maximumFractionDigits: mb < 10 ? 1 : 0 }).format(mb) + ' MB';
  }

  function text(job, tr) {
    var t = tr || function (s) { return s; };
    if (!job || job.status === 'queued' || !(job.received > 0)) return t('Em fila');
    if (job.total > 0) return size(job.received) + t(' de ') + size(job.total);
    return size(job.received);
  }

  function bar(job, tr) {
    var node = document.createElement('progress');
    node.className = 'download-progress';
    var f = fraction(job);
    if (f !== null) {
      node.max = 1;
      node.value = f;
    }
    node.setAttribute('aria-label', (tr || String)('Progresso do download'));
    node.setAttribute('aria-valuetext', text(job, tr));
    node.title = text(job, tr);
    return node;
  }

  return { active: active, fraction: fraction, text: text, bar: bar };
})();
