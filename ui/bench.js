// The speed-test dialog: the engine's own paced test source and two public archives.
import { $ } from './dom.js';
import { closeDialog, openDialog } from './dialogs.js';
import { startDownloadFromInput } from './composer.js';
import { state } from './state.js';

const STRESS_CONNECTIONS = 32;

// Each test: address, connection count (null: the recommendation) and file name.
export function benchmarkDownload(kind, origin = window.location.origin, recommended = state.recommendedThreads) {
  switch (kind) {
    case 'sandbox-64':
      return { url: `${origin}/api/sandbox-stream/Zephyn_DynamicSplit_64MB.bin?sizeMB=64`, connections: recommended, name: 'Zephyn_DynamicSplit_64MB.bin' };
    case 'sandbox-256':
      return { url: `${origin}/api/sandbox-stream/Zephyn_HyperStress_256MB.iso?sizeMB=256`, connections: STRESS_CONNECTIONS, name: 'Zephyn_HyperStress_256MB.iso' };
    case 'external-sdk':
      return { url: 'https://dl.google.com/go/go1.23.2.windows-amd64.zip', connections: recommended, name: 'sdk_archive_1.23.2_amd64.zip' };
    case 'external-pkg':
      return {
        url: 'https://github.com/git-for-windows/git/releases/download/v2.47.0.windows.1/PortableGit-2.47.0-64-bit.7z.exe',
        connections: recommended,
        name: 'PortableDevSuite_64bit.7z.exe',
      };
    default:
      return null;
  }
}

export function runBenchmark(kind) {
  const test = benchmarkDownload(kind);
  if (test) startDownloadFromInput(test.url, test.connections, test.name);
}

export function bindBenchmark() {
  $('btn-benchmark-modal').addEventListener('click', () => openDialog('modal-benchmark'));
  for (const btn of document.querySelectorAll('[data-bench]')) {
    btn.addEventListener('click', () => {
      closeDialog('modal-benchmark');
      runBenchmark(btn.getAttribute('data-bench'));
    });
  }
  $('btn-empty-start-bench').addEventListener('click', () => runBenchmark('sandbox-64'));
}
