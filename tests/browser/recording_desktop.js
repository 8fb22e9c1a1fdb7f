'use strict';
// A private desktop for the agent's certificate viewer: XDG folders of the test's own (a programs
// folder, mimeapps.list, and the system's MIME database but none of its programs), with a recording
// program as the default for the certificate type. The program copies the file it is given to
// `shown`, naming the copy only once it is whole.
const fs = require('fs');
const path = require('path');

function recordingDesktop(root, shown) {
  for (const folder of ['data/applications', 'config', 'system', 'bin']) {
    fs.mkdirSync(path.join(root, folder), { recursive: true });
  }
  fs.symlinkSync('/usr/share/mime', path.join(root, 'system', 'mime'));
  const viewer = path.join(root, 'bin', 'viewer');
  fs.writeFileSync(viewer, `#!/bin/sh\ncat "$1" > "${shown}.part" && mv "${shown}.part" "${shown}"\n`, { mode: 0o755 });
  fs.writeFileSync(path.join(root, 'data', 'applications', 'varno-test-viewer.desktop'),
    `[Desktop Entry]\nType=Application\nName=viewer\nExec='${viewer}' %f\nMimeType=application/pkix-cert;\nNoDisplay=true\n`);
  fs.writeFileSync(path.join(root, 'config', 'mimeapps.list'),
    '[Default Applications]\napplication/pkix-cert=varno-test-viewer.desktop\n');
  // The environment the agent runs with.
  return {
    XDG_DATA_HOME: path.join(root, 'data'),
    XDG_CONFIG_HOME: path.join(root, 'config'),
    XDG_DATA_DIRS: path.join(root, 'system'),
  };
}

module.exports = { recordingDesktop };
