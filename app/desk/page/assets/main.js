// A stand-in page for builds without the page project: asks for the providers and shows them.
function invoke(cmd, args = {}) {
  return window.webkit.messageHandlers.ipc.postMessage({ cmd, args }).then((envelope) =>
    envelope.ok ? envelope.value : Promise.reject(envelope.error),
  );
}

window.__ipcEmit = (event, payload) => {
  if (event === 'deep-link://new-url') document.getElementById('link').textContent = payload.join(' ');
};

const status = document.getElementById('status');
invoke('providers')
  .then((list) => {
    status.textContent = `${list.length} providers`;
    document.getElementById('providers').textContent = JSON.stringify(list, null, 2);
  })
  .catch((error) => {
    status.textContent = typeof error === 'string' ? error : error.message;
  });
invoke('plugin:deep-link|get_current')
  .then((links) => {
    if (links) document.getElementById('link').textContent = links.join(' ');
  })
  .catch(() => {});
