#!/usr/bin/env bash
# Makes the picture corpus that Kestrava's benchmark reads, from the JPEG and PNG wallpapers
# of Debian's plasma-workspace-wallpapers, mate-backgrounds and lomiri-wallpapers, with
# ImageMagick:
#
#   camera/    200 camera-sized JPEGs of 2 to 24 megapixels, quality 90: landscape and
#              portrait, baseline and progressive, sizes from a fixed list
#   small/     2,000 baseline JPEGs of 640x480 cut from the wallpapers at fixed offsets
#   large/     one 6000x4000 picture as a JPEG, a PNG and an LZW-compressed TIFF
#   tree500/   500 of the small JPEGs (hard links) spread over nested subfolders
#   tree5000/  5,000 of them the same way, for the directory-walk benchmark
#   camera-previews/  the camera JPEGs again, each with the preview a camera embeds in its
#              EXIF block (written by exiftool): a 160-pixel-wide downscale of the picture;
#              every tenth a phone's 512 pixels wide; every 25th stale (the picture cropped
#              to another aspect after its preview was made)
#   thumbcache/thumbnails/normal/  the desktop's thumbnail cache for camera/ and the large PNG
#              and TIFF, as file managers write it (128 pixels, Thumb::URI and Thumb::MTime);
#              every 40th entry stale (its Thumb::MTime a second off). The benchmark points
#              XDG_CACHE_HOME at thumbcache/; the entries name the corpus's absolute paths, so
#              a corpus that moves makes them anew
#
# Usage: bench/make-corpus.sh [FOLDER]      (FOLDER defaults to /tmp/kestrava-corpus)
#
# The same packages give the same files: nothing is random, and every choice of source,
# size and offset follows from a file's number. Files already made are kept, so a run that
# was interrupted resumes where it stopped. Two convert processes run at a time.
set -euo pipefail

readonly PACKAGES=(plasma-workspace-wallpapers mate-backgrounds lomiri-wallpapers)
readonly CAMERA_COUNT=200 SMALL_COUNT=2000
# Width x height in landscape, 2.0 to 24 megapixels.
readonly CAMERA_SIZES=(1632x1224 2048x1536 2592x1944 3072x2304 3264x2448
                       4000x3000 4608x3456 5184x3456 5472x3648 6000x4000)
readonly JOBS=2
# One thread per convert: two of them already keep both cores busy. -quiet keeps the
# wallpapers' metadata warnings out of the output.
readonly MAGICK=(convert -quiet -limit thread 1)

readonly PREVIEW_WIDTH=160 PHONE_PREVIEW_WIDTH=512

die() { echo "make-corpus: $*" >&2; exit 1; }

check_tools() {
    if ! command -v convert >/dev/null || ! command -v identify >/dev/null; then
        die "ImageMagick is missing; run scripts/install-deps.sh --bench"
    fi
    command -v exiftool >/dev/null || die "exiftool is missing; run scripts/install-deps.sh --bench"
    local p
    for p in "${PACKAGES[@]}"; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' ||
            die "package $p is missing; run scripts/install-deps.sh --bench"
    done
    # ImageMagick's resource policy (/etc/ImageMagick-6/policy.xml) caps the size of a
    # picture, and -limit can only lower those caps: find out before the long part starts.
    local probe
    probe=$(mktemp -d)
    if ! "${MAGICK[@]}" -size 6000x4000 xc:gray50 \
            \( +clone -write "JPEG:$probe/p" +delete \) \
            \( +clone -write "PNG:$probe/p" +delete \) \
            -compress LZW "TIFF:$probe/p" 2>"$probe/err"; then
        cat "$probe/err" >&2
        rm -rf "$probe"
        die "ImageMagick refuses to write a 6000x4000 JPEG, PNG or TIFF; its resource policy" \
            "(/etc/ImageMagick-6/policy.xml) must allow an area of 24 megapixels and those coders"
    fi
    rm -rf "$probe"
}

# The wallpapers large enough to serve, one "width height path" line each, sorted by path.
# Many wallpapers are links to one file under several names: each file counts once.
list_sources() {
    local files=()
    mapfile -t files < <(dpkg -L "${PACKAGES[@]}" | grep -iE '\.(jpe?g|png)$' |
        xargs -r -d '\n' realpath -eq | LC_ALL=C sort -u)
    ((${#files[@]} > 0)) || die "no wallpapers found in ${PACKAGES[*]}"
    identify -ping -format '%w %h %i\n' "${files[@]}" 2>/dev/null |
        awk '($1 >= 1600 && $2 >= 1080) || ($1 >= 1080 && $2 >= 1600)' | LC_ALL=C sort -k3
}

# Runs one job in the background, at most JOBS at a time; a failure is noted in FAILED.
spawn() {
    while (($(jobs -rp | wc -l) >= JOBS)); do
        wait -n || true
    done
    { "$@" || echo "$*" >>"$FAILED"; } &
}

# convert writes to NAME.part and the file takes its name only when complete, so a file that
# exists is always whole.
finish() {
    local f
    for f in "$@"; do mv -f "$f.part" "$f"; done
}

# The centred part of a W x H source with the aspect ratio of TW x TH, as crop arguments.
# Cropping before scaling keeps the largest picture in memory at the target's size: scaling
# first to cover the target needs up to 58 megapixels, more than ImageMagick's policy allows.
aspect_crop() {
    local w=$1 h=$2 tw=$3 th=$4
    if ((w * th > tw * h)); then
        echo "$((h * tw / th))x$h+0+0"
    else
        echo "${w}x$((w * th / tw))+0+0"
    fi
}

camera_one() {
    local src=$1 w=$2 h=$3 size=$4 interlace=$5 out=$6
    "${MAGICK[@]}" "${src}[0]" -background white -alpha remove -gravity center \
        -crop "$(aspect_crop "$w" "$h" "${size%x*}" "${size#*x}")" +repage -resize "$size!" \
        -strip -sampling-factor 2x2 -quality 90 -interlace "$interlace" "JPEG:$out.part"
    finish "$out"
}

make_camera() {
    local i s size w h interlace out
    mkdir -p "$OUT/camera"
    for ((i = 0; i < CAMERA_COUNT; i++)); do
        printf -v out '%s/camera/IMG_%04d.jpg' "$OUT" "$i"
        if [[ -e $out ]]; then continue; fi
        size=${CAMERA_SIZES[i % ${#CAMERA_SIZES[@]}]}
        w=${size%x*} h=${size#*x}
        if (((i / 10) % 2)); then size=${h}x${w}; fi
        if (((i / 20) % 2)); then interlace=JPEG; else interlace=None; fi
        s=$(((i * 7) % NSRC))
        spawn camera_one "${SRC_PATH[s]}" "${SRC_W[s]}" "${SRC_H[s]}" "$size" "$interlace" "$out"
    done
}

# All crops of one source in one convert, so the source is decoded once.
small_batch() {
    local src=$1 w=$2 h=$3
    shift 3
    local args=() outs=() item out x y
    for item in "$@"; do
        read -r out x y <<<"$item"
        args+=(\( +clone -crop "640x480+$x+$y" +repage -write "JPEG:$out.part" +delete \))
        outs+=("$out")
    done
    "${MAGICK[@]}" -define "jpeg:size=${w}x${h}" "${src}[0]" -background white -alpha remove \
        -resize "${w}x${h}!" -strip -sampling-factor 2x2 -quality 90 "${args[@]}" null:
    finish "${outs[@]}"
}

make_small() {
    local s i w h out items
    mkdir -p "$OUT/small"
    for ((s = 0; s < NSRC; s++)); do
        # Half size puts more of the picture into a crop, where the half is large enough.
        w=${SRC_W[s]} h=${SRC_H[s]}
        if ((w / 2 >= 640 && h / 2 >= 480)); then w=$((w / 2)) h=$((h / 2)); fi
        items=()
        for ((i = s; i < SMALL_COUNT; i += NSRC)); do
            printf -v out '%s/small/small_%04d.jpg' "$OUT" "$i"
            if [[ -e $out ]]; then continue; fi
            items+=("$out $(((i * 263) % (w - 640 + 1))) $(((i * 151) % (h - 480 + 1)))")
        done
        if ((${#items[@]} > 0)); then
            spawn small_batch "${SRC_PATH[s]}" "$w" "$h" "${items[@]}"
        fi
    done
}

make_large() {
    local base=$OUT/large/large_6000x4000 largest=0 s args=() outs=()
    mkdir -p "$OUT/large"
    for ((s = 1; s < NSRC; s++)); do
        if ((SRC_W[s] * SRC_H[s] > SRC_W[largest] * SRC_H[largest])); then largest=$s; fi
    done
    if [[ ! -e $base.jpg ]]; then
        args+=(\( +clone -quality 90 -write "JPEG:$base.jpg.part" +delete \))
        outs+=("$base.jpg")
    fi
    if [[ ! -e $base.png ]]; then
        args+=(\( +clone -write "PNG:$base.png.part" +delete \))
        outs+=("$base.png")
    fi
    if [[ ! -e $base.tif ]]; then
        args+=(\( +clone -compress LZW -write "TIFF:$base.tif.part" +delete \))
        outs+=("$base.tif")
    fi
    if ((${#outs[@]} > 0)); then
        spawn large_batch "${SRC_PATH[largest]}" \
            "$(aspect_crop "${SRC_W[largest]}" "${SRC_H[largest]}" 6000 4000)" \
            "${#outs[@]}" "${outs[@]}" "${args[@]}"
    fi
}

# large_batch SOURCE CROP N OUT1..OUTN ARGS...: one picture of 6000x4000, written once for
# each format.
large_batch() {
    local src=$1 crop=$2 n=$3
    shift 3
    local outs=("${@:1:n}")
    shift "$n"
    # Without the exclusion the PNG would carry the time it was written.
    "${MAGICK[@]}" "${src}[0]" -background white -alpha remove -gravity center \
        -crop "$crop" +repage -resize '6000x4000!' -strip \
        -define png:exclude-chunks=date,time "$@" null:
    finish "${outs[@]}"
}

# preview_one SOURCE WIDTH STALE OUT: a copy of SOURCE with an embedded preview WIDTH pixels
# wide, small enough for the one EXIF segment that cameras write; a stale one keeps the
# preview of the whole picture while the picture loses a fifth of its height.
preview_one() {
    local src=$1 width=$2 stale=$3 out=$4 preview=$4.preview.jpg
    "${MAGICK[@]}" -define "jpeg:size=$((width * 2))x$((width * 2))" "$src" -resize "${width}x" \
        -strip -quality 75 -define jpeg:extent=60kb "JPEG:$preview"
    if ((stale)); then
        "${MAGICK[@]}" "$src" -gravity center -crop 100%x80%+0+0 +repage -strip -quality 90 \
            "JPEG:$out.part"
    else
        cp "$src" "$out.part"
    fi
    exiftool -q -overwrite_original "-ThumbnailImage<=$preview" "$out.part"
    rm -f "$preview"
    finish "$out"
}

make_previews() {
    local i src out width stale
    mkdir -p "$OUT/camera-previews"
    for ((i = 0; i < CAMERA_COUNT; i++)); do
        printf -v src '%s/camera/IMG_%04d.jpg' "$OUT" "$i"
        printf -v out '%s/camera-previews/IMG_%04d.jpg' "$OUT" "$i"
        if [[ -e $out ]]; then continue; fi
        width=$PREVIEW_WIDTH stale=0
        if ((i % 10 == 3)); then width=$PHONE_PREVIEW_WIDTH; fi
        if ((i % 25 == 7)); then stale=1; fi
        spawn preview_one "$src" "$width" "$stale" "$out"
    done
}

# The file's URI as the thumbnail cache names it: every byte but the letters, digits and
# -._~!$&'()*+,:=@/ percent-encoded.
file_uri() {
    local LC_ALL=C path=$1 out='' c i
    for ((i = 0; i < ${#path}; i++)); do
        c=${path:i:1}
        case $c in
            [a-zA-Z0-9._~/!\$\&\'\(\)*+,:=@-]) out+=$c ;;
            *) printf -v c '%%%02X' "'$c"; out+=$c ;;
        esac
    done
    printf 'file://%s' "$out"
}

# cache_one SOURCE STALE: the cache entry of SOURCE; its Thumb::Image::Width and Height are
# the picture's, as ImageMagick's thumbnail writes them.
cache_one() {
    local src=$1 stale=$2 uri mtime out
    uri=$(file_uri "$src")
    mtime=$(stat -c %Y "$src")
    if ((stale)); then mtime=$((mtime - 1)); fi
    out=$OUT/thumbcache/thumbnails/normal/$(printf '%s' "$uri" | md5sum | cut -d' ' -f1).png
    if [[ -e $out ]]; then return 0; fi
    "${MAGICK[@]}" "${src}[0]" -thumbnail 128x128 -set Thumb::URI "$uri" \
        -set Thumb::MTime "$mtime" -define png:exclude-chunks=date,time "PNG:$out.part"
    finish "$out"
}

make_cache() {
    local i src
    mkdir -p "$OUT/thumbcache/thumbnails/normal"
    for ((i = 0; i < CAMERA_COUNT; i++)); do
        printf -v src '%s/camera/IMG_%04d.jpg' "$OUT" "$i"
        spawn cache_one "$src" $((i % 40 == 11))
    done
    for src in "$OUT"/large/large_6000x4000.png "$OUT"/large/large_6000x4000.tif; do
        spawn cache_one "$src" 0
    done
}

# COUNT small JPEGs hard-linked into FOLDER, four levels deep: the root, album-A,
# album-A/day-B and album-A/day-B/set-C, by turns.
make_tree() {
    local folder=$OUT/$1 count=$2 i dir src out
    for ((i = 0; i < count; i++)); do
        case $((i % 4)) in
            0) dir=$folder ;;
            1) dir=$folder/album-$(((i / 4) % 5)) ;;
            2) dir=$folder/album-$(((i / 4) % 5))/day-$(((i / 20) % 4)) ;;
            3) dir=$folder/album-$(((i / 4) % 5))/day-$(((i / 20) % 4))/set-$(((i / 80) % 3)) ;;
        esac
        printf -v out '%s/IMG_%05d.jpg' "$dir" "$i"
        if [[ -e $out ]]; then continue; fi
        printf -v src '%s/small/small_%04d.jpg' "$OUT" $((i % SMALL_COUNT))
        mkdir -p "$dir"
        ln "$src" "$out" 2>/dev/null || cp "$src" "$out"
    done
}

main() {
    local repo
    repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd -P)
    OUT=$(realpath -m "${1:-/tmp/kestrava-corpus}")
    if [[ $OUT/ == "$repo"/* ]]; then die "the corpus does not belong in the repository: $OUT"; fi
    mkdir -p "$OUT"

    check_tools
    local started=$SECONDS w h path
    SRC_PATH=() SRC_W=() SRC_H=()
    while read -r w h path; do
        SRC_PATH+=("$path") SRC_W+=("$w") SRC_H+=("$h")
    done < <(list_sources)
    NSRC=${#SRC_PATH[@]}
    ((NSRC > 0)) || die "none of the wallpapers is large enough to cut pictures from"
    echo "make-corpus: $NSRC wallpapers as sources, making $OUT"

    FAILED=$(mktemp)
    find "$OUT" -name '*.part' -delete
    make_large
    make_camera
    make_small
    wait
    if [[ -s $FAILED ]]; then
        echo "make-corpus: these steps failed:" >&2
        cat "$FAILED" >&2
        rm -f "$FAILED"
        exit 1
    fi
    make_previews
    make_cache
    wait
    if [[ -s $FAILED ]]; then
        echo "make-corpus: these steps failed:" >&2
        cat "$FAILED" >&2
        rm -f "$FAILED"
        exit 1
    fi
    rm -f "$FAILED"
    make_tree tree500 500
    make_tree tree5000 5000

    echo "make-corpus: done in $((SECONDS - started)) s;" \
        "$(find "$OUT" -type f | wc -l) files, $(du -sh "$OUT" | cut -f1) on disk"
}

main "$@"
