// One tuf-js refresh, as update_bench.py times tuf-client's:
//   node refresh.js METADATA_DIR METADATA_URL
// The metadata directory holds root.json at least; HTTPS trusts the
// authority that NODE_EXTRA_CA_CERTS names. Status 0 on success.
'use strict';
const { Updater } = require('tuf-js');

const [metadataDir, metadataBaseUrl] = process.argv.slice(2);
const updater = new Updater({
  metadataDir,
  metadataBaseUrl,
  // The largest repository of the benchmark has a targets.json of about
  // 14 MB, over tuf-js's default bound.
  config: { targetsMaxLength: 256 * 1024 * 1024, snapshotMaxLength: 16 * 1024 * 1024 },
});
updater.refresh().then(
  () => process.exit(0),
  (error) => {
    console.error(`refresh.js: ${error}`);
    process.exit(1);
  });
