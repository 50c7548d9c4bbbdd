# Sourced by the NTFS benches: make_ntfs_files_volume IMAGE MOUNT FILES makes IMAGE, an NTFS
# volume (mkntfs, filled through ntfs-3g at MOUNT) of FILES files, 1,000 to a folder, most
# of them resident and every tenth in clusters, and deletes every fifth.
make_ntfs_files_volume() {
  local img=$1 mnt=$2 files=$3
  mkdir -p "$mnt"
  truncate -s $(((files / 100 + 128) * 1024 * 1024)) "$img"
  mkntfs -F -q -Q -c 4096 "$img" >/dev/null 2>&1
  ntfs-3g -o big_writes "$img" "$mnt"
  python3 - "$mnt" "$files" <<'PY'
import os, sys
root, total = sys.argv[1], int(sys.argv[2])
per_dir = 1000
for i in range(total):
    d = os.path.join(root, "dir%04d" % (i // per_dir))
    if i % per_dir == 0:
        os.mkdir(d)
    size = 200 if i % 10 else 6000  # most resident, every tenth in clusters
    with open(os.path.join(d, "file%06d.dat" % i), "wb") as f:
        f.write(bytes([i & 0xFF]) * size)
for i in range(0, total, 5):
    os.remove(os.path.join(root, "dir%04d" % (i // per_dir), "file%06d.dat" % i))
PY
  fusermount -u "$mnt"
}
