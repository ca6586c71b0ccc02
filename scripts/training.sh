# SPDX-License-Identifier: BSD-2-Clause
# Sourced (after `root` is set) by the scripts that fit or score tunings on
# the training photographs: where they are, and the four the tunings are
# fitted on. The other four are held out of every fit, and the bundled
# sample frame is never fitted on.
training="${TRAINING:-$root/../shared/training}"
fit_photographs=aitzgorri,garden,ladybird,picos

# Sets CNRTOOL, the cnrtool the fitting scripts run: as given, or a release
# build of it in build/fit.
fit_cnrtool() {
  if [ -z "${CNRTOOL:-}" ]; then
    cmake -S "$root" -B "$root/build/fit" -DCMAKE_BUILD_TYPE=Release -DCNR_BUILD_TESTS=OFF -DCNR_BUILD_TOOLS=ON \
      >"$root/build/fit.configure.log" 2>&1 || { cat "$root/build/fit.configure.log"; exit 1; }
    cmake --build "$root/build/fit" --target cnrtool -j 4 >"$root/build/fit.build.log" 2>&1 \
      || { tail -40 "$root/build/fit.build.log"; exit 1; }
    CNRTOOL="$root/build/fit/tools/cnrtool"
  fi
}
