# Sourced by the benchmarks that read a disk image: make_striped_disk RAW SIZE_MIB writes a raw
# disk of 4 MiB stripes, in turn random, text, empty and half random (the random bytes repeat
# from run to run where openssl is present), and sets raw_sha to its SHA-256.
rnd() {
  if command -v openssl >/dev/null; then
    openssl enc -aes-128-ctr -nosalt -K 000102030405060708090a0b0c0d0e0f -iv "$(printf '%032x' "$1")" </dev/zero 2>/dev/null | head -c "$2"
  else
    head -c "$2" /dev/urandom
  fi
}

make_striped_disk() {
  raw=$1
  stripe=4194304
  stripes=$(($2 / 4))
  truncate -s $((stripes * stripe)) "$raw"
  k=0
  while [ $k -lt $stripes ]; do
    case $((k % 4)) in
      0) rnd $k $stripe | dd of="$raw" bs=$stripe seek=$k conv=notrunc status=none ;;
      1) yes "text line $k of the benchmark disk, compressible words" | head -c $stripe |
           dd of="$raw" bs=$stripe seek=$k conv=notrunc status=none ;;
      3) rnd $((k + 100000)) $((stripe / 2)) | dd of="$raw" bs=$((stripe / 2)) seek=$((2 * k)) conv=notrunc status=none ;;
    esac
    k=$((k + 1))
  done
  raw_sha=$(sha256sum "$raw" | cut -d' ' -f1)
}
