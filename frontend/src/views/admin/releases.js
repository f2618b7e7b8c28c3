// What the Releases panel offers for one build of the listing: a channel is
// promoted from where it stands (the build it points at goes on to another
// channel) and rolled back onto any other build it could point at. A signed
// deployment moves channels only with the release key, so the page names the
// command instead.

/**
 * @param {{ version: string, current: boolean }} build
 * @param {{ platform: string, channel: string, target: string }} where
 *   `target`: the channel a promotion goes to
 * @returns {{ kind: 'promote' | 'rollback', version: string, channel: string, from: string, command: string } | null}
 */
export function releaseAction(build, { platform, channel, target }) {
  if (build.current) {
    if (!target || target === channel) return null;
    return {
      kind: 'promote',
      version: build.version,
      channel: target,
      from: channel,
      command: `tarvine-publish promote --platform ${platform} --version ${build.version} --from ${channel} --to ${target}`,
    };
  }
  return {
    kind: 'rollback',
    version: build.version,
    channel,
    from: '',
    command: `tarvine-publish rollback --platform ${platform} --channel ${channel} --to ${build.version}`,
  };
}

// "2026-01-05 14:03" from the server's RFC 3339 time; the text itself when it is not one.
export function uploadedText(at) {
  const m = /^(\d{4}-\d{2}-\d{2})T(\d{2}:\d{2})/.exec(at ?? '');
  return m ? `${m[1]} ${m[2]}` : (at ?? '');
}
