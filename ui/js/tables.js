// The page's copies of the core's tables (file kinds, their extensions and
// categories, the error codes worth a retry) and of its risk tones. No DOM here:
// the wizard's logic and the tests import it as it is.

export const SAFE_RETRY = new Set([
  'TARGET_ACCESS_DENIED',
  'ENGINE_UNAVAILABLE',
  'DESTINATION_INVALID',
  'INTERNAL',
  'LIMIT_EXCEEDED',
  'CANCELLED_BY_USER',
  'INVALID_DATA',
  'NOT_SUPPORTED',
  'OUTPUT_VALIDATION_FAILED',
]);

// The engine track of third-party tools run as separate programs (PhotoRec and the like).
export const EXTERNAL_TRACK = 'A';

export const KINDS = [
  'jpeg', 'png', 'gif', 'bmp', 'webp', 'tiff', 'heic', 'pdf', 'zip', 'docx', 'xlsx', 'pptx', 'odf', 'rar',
  'sevenzip', 'gzip', 'mp4', 'mov', 'avi', 'mkv', 'mp3', 'wav', 'flac', 'sqlite', 'rtf', 'txt', 'exe', 'unknown',
  'hwp', 'hwpx', 'doc', 'xls', 'ppt', 'cr2', 'cr3', 'nef', 'arw', 'dng', 'orf', 'rw2', 'raf', 'psd', 'ico', 'pst',
  'msg', 'eml', 'dbx', 'epub', 'eps', 'ps', 'dwg', 'indd', 'bz2', 'xz', 'tar', 'cab', 'iso', 'vhd', 'vhdx', 'vmdk',
  'wmv', 'flv', 'mpg', 'mts', '3gp', 'm4a', 'aac', 'ogg', 'wma', 'aiff', 'mid',
];

const EXT_EXCEPTIONS = { jpeg: 'jpg', tiff: 'tif', odf: 'odt', sevenzip: '7z', gzip: 'gz', unknown: 'bin' };
export const EXT = Object.fromEntries(KINDS.map((k) => [k, EXT_EXCEPTIONS[k] || k]));

const CATEGORY_KINDS = {
  image: ['jpeg', 'png', 'gif', 'bmp', 'webp', 'tiff', 'heic', 'cr2', 'cr3', 'nef', 'arw', 'dng', 'orf', 'rw2', 'raf', 'psd', 'ico'],
  document: ['pdf', 'docx', 'xlsx', 'pptx', 'odf', 'rtf', 'txt', 'hwp', 'hwpx', 'doc', 'xls', 'ppt', 'pst', 'msg', 'eml', 'dbx', 'epub', 'eps', 'ps', 'dwg', 'indd'],
  archive: ['zip', 'rar', 'sevenzip', 'gzip', 'bz2', 'xz', 'tar', 'cab', 'iso', 'vhd', 'vhdx', 'vmdk'],
  video: ['mp4', 'mov', 'avi', 'mkv', 'wmv', 'flv', 'mpg', 'mts', '3gp'],
  audio: ['mp3', 'wav', 'flac', 'm4a', 'aac', 'ogg', 'wma', 'aiff', 'mid'],
  other: ['sqlite', 'exe', 'unknown'],
};
export const CATEGORY = Object.fromEntries(
  Object.entries(CATEGORY_KINDS).flatMap(([cat, kinds]) => kinds.map((k) => [k, cat])),
);
export const CATEGORIES = ['image', 'document', 'archive', 'video', 'audio', 'other'];

export const IMAGE_EXTENSIONS = ['img', 'dd', 'raw', 'bin', '001', 'iso', 'vhd', 'vhdx', 'vmdk', 'qcow2', 'qcow', 'e01', 'ex01'];

export const RISK_TONE = {
  system_volume: 'warn',
  boot_volume: 'warn',
  encrypted: 'warn',
  solid_state_trim_likely: 'warn',
  read_errors_observed: 'danger',
  device_unstable: 'danger',
  unknown_filesystem: 'warn',
  removable_media: 'info',
  smart_warning: 'danger',
  elevation_required: 'info',
};
