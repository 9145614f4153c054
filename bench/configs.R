# The kelpvane configurations that bench/quality.R and bench/shapes.R
# compare. Each is a function of the true number of clusters `k` that makes
# a new, empty model; most ignore `k`. A candidate is one more line here, or
# `--add 'name=kelpvane(...)'` on either script's command line, and
# `--configs a,b` picks which ones run (default: all of them).
kelpvane_configs <- list(
  default = function(k) kelpvane(),
  given_k = function(k) kelpvane(k = k),
  adaptive = function(k) kelpvane(radius = "adaptive"),
  hierarchy = function(k) kelpvane(macro = "hierarchy"),
  hierarchy_k = function(k) kelpvane(macro = "hierarchy", k = k),
  mixture = function(k) kelpvane(macro = "mixture"),
  mixture_k = function(k) kelpvane(macro = "mixture", k = k),
  mixture_merged = function(k) kelpvane(macro = "mixture_merged"),
  mixture_merged_k = function(k) kelpvane(macro = "mixture_merged", k = k),
  local = function(k) kelpvane(radius = "local"),
  reach_local = function(k) kelpvane(macro = "reach", radius = "local")
)
