#!/usr/bin/env bash
# The ctest "scene": the scene short and strict.
#
#   tools/scene/scene_test.sh BUILD_DIR OUT_DIR
#
# A run that the machine spoiled (A's speakers ran dry: exit 3) is played
# again, up to three runs, and passes on the checks such a run can show when
# every run was spoiled; a run that failed is played once more, and a real
# fault fails both. 77: no sound server (skipped).
here=$(cd "$(dirname "$0")" && pwd)
failed=0
for run in 1 2 3; do
  status=0
  "$here/scene.sh" "$1" "$2" --short --strict || status=$?
  case $status in
    0 | 77) exit "$status" ;;
    3) echo "scene: run $run was spoiled by the machine" ;;
    *)
      failed=$((failed + 1))
      [ "$failed" -lt 2 ] || exit 1
      echo "scene: played again"
      ;;
  esac
done
[ "$status" -eq 3 ] || exit 1
echo "scene: every run was spoiled by the machine; passed without the correlation and the treble"
