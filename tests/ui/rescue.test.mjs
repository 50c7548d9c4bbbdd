// The rescue screen's choices without a page: which volumes the drive list offers and in what
// order, which listed volume a typed destination lies on, and the texts of the reply's warnings.
import { test, before } from 'node:test';
import assert from 'node:assert/strict';
import { installFileFetch } from './support.mjs';

let r;
let t;

before(async () => {
  installFileFetch();
  const i18n = await import('../../ui/js/i18n.js');
  await i18n.setLocale('en');
  t = i18n.t;
  r = await import('../../ui/js/screens/rescue.js');
});

const vol = (path, { id, removable = false, system = false } = {}) => ({
  target_id: id || `vol:${path}`,
  target_type: 'Volume',
  display_name: path,
  path,
  is_system_volume: system,
  risk_flags: removable ? ['removable_media'] : [],
});

test('drive list: lettered or mounted volumes only, removable first and the system volume last', () => {
  const targets = [
    vol('C:', { system: true }),
    vol('D:'),
    vol('E:', { removable: true }),
    vol('/dev/sdb1', { id: 'vol:/media/u/STICK', removable: true }),
    vol('/dev/sda2', { id: 'vol:/dev/sda2' }), // not mounted: nowhere to write
    { ...vol('/dev/sda'), target_type: 'PhysicalDisk' },
  ];
  const list = r.rescueVolumes(targets, 'en');
  assert.deepEqual(list.map((v) => v.path), ['/dev/sdb1', 'E:', 'D:', 'C:']);
  assert.deepEqual(list.map(r.volumeFolder), ['/media/u/STICK', 'E:\\', 'D:\\', 'C:\\']);
});

test('destination notes: a typed path is matched to its listed volume', () => {
  const list = r.rescueVolumes([vol('C:', { system: true }), vol('D:'), vol('E:', { removable: true }),
    vol('/dev/sdb1', { id: 'vol:/media/u/STICK', removable: true }), vol('/dev/sda1', { id: 'vol:/', system: true })]);
  const cases = [
    ['\\\\?\\E:\\', 'E:'],
    ['d:\\Rescue', 'D:'],
    ['C:\\', 'C:'],
    ['F:\\x', null],
    ['/media/u/STICK/helper', '/dev/sdb1'],
    ['/media/u/STICK', '/dev/sdb1'],
    ['/media/u/STICKY', '/dev/sda1'],
    ['/home/u', '/dev/sda1'],
  ];
  for (const [dest, want] of cases) {
    const v = r.volumeOfDestination(list, dest);
    assert.equal(v ? v.path : null, want, dest);
  }
});

test('warnings: their own text with the value as name, else the key fallback', () => {
  assert.equal(r.rescueWarningText('rescue_runtime_dll_missing:libfoo.so.1'), t('rescue.warn.rescue_runtime_dll_missing', { name: 'libfoo.so.1' }));
  assert.match(r.rescueWarningText('rescue_runtime_dll_missing:libfoo.so.1'), /libfoo\.so\.1/);
  assert.equal(r.rescueWarningText('rescue_folder_renamed'), t('rescue.warn.rescue_folder_renamed'));
  assert.equal(r.rescueWarningText('something_new:7'), 'Something new: 7');
});
