# Sourced (after `root` is set) by the scripts that fit or score tunings on
# the training photographs: where they are, and the four the tunings are
# fitted on. The other four are held out of every fit, and the bundled
# sample frame is never fitted on.
training="${TRAINING:-$root/../shared/training}"
fit_photographs=aitzgorri,garden,ladybird,picos
