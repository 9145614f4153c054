#' Create a stream clustering model
#'
#' `kelpvane()` makes an empty model. Feed it points with [update()] (one row
#' at a time, in order), then read it with [micro_clusters()],
#' [macro_clusters()], [predict()], [summary()] and [plot()].
#'
#' @section How the model works:
#' The model keeps *micro-clusters*: centers with a weight, held in an exact
#' index in native memory, and *relations* that count how often two centers
#' were close to the same point. Its clock `t` counts the points absorbed
#' (or reads the stream times given to [update()]; see "Stream times" there).
#' Positions are kept in double precision relative to the first point, so
#' data far from the origin (coordinates in metres, prices, timestamps)
#' clusters exactly as the same data near it. Every point `x` is absorbed in
#' order by these steps, where `r` is the radius, `d2(a, b)` the squared
#' distance summed over the coordinates in order, and each center's stored
#' weight `s` stands for the weight `s * 2^(-lambda * (t - reference))`:
#'
#' 1. `t` grows by 1; the first point ever becomes the origin `o`, and the
#'    point is taken as `q = x - o`.
#' 2. New weight counts `grow = 2^(lambda * (t - reference))` in stored units.
#'    Each center also keeps a *recent weight* of the same points that fades
#'    four times as fast (a half-life of `1 / (4 * lambda)` points, 200 by
#'    default): new recent weight counts `grow^4` in its stored units.
#' 3. The centers found are those with `d2(p, q) < r^2`, in the order of their
#'    ids (1, 2, 3, ... in order of creation, never reused).
#' 4. None found: `q` becomes a new center of stored weight `grow`.
#' 5. `b` found: each is pulled to `(p * w + q / b) / (1 / b + w)`, `w` being
#'    its weight before this point, except that a center whose pulled
#'    position would lie closer than `r` to that of another found center
#'    stays put (both stay). Every found center gains `grow` (and `grow^4`
#'    of recent weight), and the relation of every pair of them gains 1 (a new one starts at 1).
#' 6. Then, when `lambda > 0`: while `floor(lambda * t)` exceeds the number of
#'    halvings done, every relation is halved and those below the relation
#'    floor `alpha * min_weight * 2^(-2 * lambda * gap)` are dropped (they
#'    could never join two strong micro-clusters: strong ones weigh at least
#'    `min_weight` times the mean weight, and no live center weighs less than
#'    a point absorbed two sweeps ago). Every `gap` points a sweep stores the
#'    weights (and recent weights) relative to `t` (the reference moves to
#'    `t`) and removes every
#'    center whose weight has faded below `2^(-lambda * gap)`, that of a
#'    center which absorbed a single point `gap` points ago, together with
#'    its relations. Between sweeps the reference also moves whenever
#'    `lambda * (t - reference)` reaches 64, so that weights never overflow.
#'
#' A relation reads as its stored weight times
#' `2^(halvings - lambda * t)`.
#'
#' The model after any sequence of [update()] calls depends only on the
#' points and their order, never on how they were cut into calls, and the
#' same points give the same model on every run, bit for bit.
#' `lambda = 0` turns fading off: weights then count points, and no center is
#' ever removed.
#'
#' @section Macro-clusters:
#' Macro-clusters are formed by the native model at *checkpoints* of its
#' own clock, inside [update()], and kept until the next one (see
#' "Checkpoints" in [macro_clusters()]); readings never regroup. They are
#' formed from the *strong* micro-clusters:
#' those whose weight is at least `min_weight` times the mean weight of all
#' live micro-clusters, except the *stale* ones that could bridge current
#' structure. A strong micro-cluster is stale when few points reach it any more: its
#' recent weight is below half of what its weight predicts at the model's own
#' ratio of recent to total weight (what it would hold if points still came to
#' it at the rate they did), and short of that by more than three times the
#' spread chance gives a recent weight (the square root of half of what it
#' predicts). So the micro-clusters of a stationary stream are not stale for
#' having missed a run of points, in whatever order its rows come. A stale one within 2 radii of a strong micro-cluster that is not
#' stale is left out: it is what remains of where a cluster was, and would
#' join it to a cluster that has since moved through or split from it (after
#' a crossing, the old meeting place keeps its weight for several half-lives
#' and would bridge the two for as long). A stale one farther from every
#' current micro-cluster stays strong: the memory of a cluster that has gone
#' quiet and may return. With `lambda = 0` nothing is stale. Weak
#' micro-clusters belong to no macro-cluster. Each
#' strong micro-cluster counts by its weight, and `macro` chooses how they are
#' grouped:
#'
#' * `"density"` (the default): two strong micro-clusters closer than 2
#'   radii (so that a point can lie within the radius of both) are
#'   neighbours when one is among the 10 nearest strong micro-clusters of
#'   the other (found by the model's own index, ties to the lower id), and
#'   the density around each is its weight plus
#'   those of its neighbours, discounted by a Gaussian of their distance: 1.5
#'   radii wide in 1 or 2 dimensions and `3 / d` radii wide in `d > 2`
#'   dimensions. In more dimensions neighbours
#'   lie at more nearly the same distance and more of them fit within one
#'   width, so a wide kernel would level overlapping classes into one peak;
#'   the narrower one keeps the heavier micro-clusters of each class peaks.
#'   Each micro-cluster climbs to its densest neighbour until it
#'   reaches a peak; each peak's micro-clusters form a group. Two neighbouring
#'   groups merge when the density between them stays above 70% of the lower
#'   peak; then each group holding less than 5% of the strong weight merges
#'   with the neighbour it shares the fullest valley with. A small group left
#'   with no neighbour within 2 radii (a lone micro-cluster at the edge of a
#'   cluster) merges the same way with a strong micro-cluster within 4 radii,
#'   the farthest that `assign = "reach"` labels points, with the valley
#'   thinned by the same Gaussian; beyond that it stands apart. A thin bridge
#'   between two dense clusters is a deep valley, so it does not join them.
#'   Given `k`, the groups merge, the fullest valley first, until `k` remain;
#'   valleys toward micro-clusters farther than 2 radii count too, thinned by
#'   the same Gaussian, and groups that still have no path between them are
#'   taken down to `k` by weighted k-means on their means. When density
#'   finds more than one group but fewer than `k`, the `k` groups are cut
#'   from its peaks the same way, the fullest valley first, with no groups
#'   merged for being small.
#'   When it finds one group, or has fewer than `k` peaks, the `k` groups are
#'   those of `"kmeans"`.
#' * `"relations"`: the same peaks and valleys, with the relations as the only
#'   neighbours: two strong micro-clusters are neighbours when their relation
#'   weight divided by the mean of their two weights is at least `alpha`.
#' * `"joined"`: `"density"`, with neighbours only where a chain of
#'   relations (as `"relations"` joins them) links the two micro-clusters.
#'   Two groups that no relation joins (no point was shared across the gap
#'   between them) never merge, however close; valleys still split a chain
#'   that the relations join. `k` is handled as for `"density"`.
#' * `"hierarchy"`: the clusters of a density hierarchy of the strong
#'   micro-clusters, with no reach fixed in radii and no share of the weight
#'   that makes a group too small to stand alone. Each strong micro-cluster is
#'   linked to its 16 nearest (ties to the lower id); its core distance is how
#'   far one reaches from it, nearest first, to gather the weight of 5 strong
#'   micro-clusters of mean weight, its own included: short where the
#'   micro-clusters are heavy, long where they are light. Two linked
#'   micro-clusters are as far apart as the longest of their distance and their
#'   two core distances. A minimum spanning forest of the links, cut at ever
#'   shorter distances, splits into clusters; a part counts as a cluster while
#'   it holds at least the weight a core gathers. A cluster's stability is the
#'   weight it holds times how much denser (one over the distance) than at its
#'   birth it stays; the groups are the clusters more stable than those chosen
#'   within them (the whole only when nothing splits). A micro-cluster that
#'   left the hierarchy outside every chosen cluster joins the group it meets
#'   first along the forest; a part of the forest that meets none is a group
#'   of its own. Given `k`, the groups are the `k` clusters, none within
#'   another, of the largest stability in all, and those of `"kmeans"` when
#'   the hierarchy has fewer than `k`. It keeps clusters of unequal density
#'   whole where the reach of `"density"` splits the sparser one, but it is
#'   not the default: on the sets the defaults are chosen on it scores below
#'   `"density"` (`bench/quality.md`).
#' * `"mixture"`: the groups of `"density"`, each split further where a
#'   mixture of Gaussians fitted to its strong micro-clusters tells
#'   components apart, for classes that overlap so that density finds no
#'   valley between them. Each group gets mixtures of 1 to 10 components
#'   (at most one per micro-cluster), each component with its own variance
#'   per coordinate, fitted by EM from weighted k-means (3 starts); the
#'   micro-clusters count by their weights, each standing for points spread
#'   over its radius. The number of components is the one of least ICL (the
#'   BIC plus twice the entropy of the assignment), at the effective sample
#'   size the weights give, \eqn{(\sum w)^2 / \sum w^2}{(sum w)^2 / sum w^2}:
#'   a split must pay for its parameters and its components must be told
#'   apart. It splits curved shapes (moons, rings) that `"density"` keeps
#'   whole, so it is not the default (`bench/quality.md`,
#'   `bench/shapes.md`). Given `k`, the mixture of `k` components is fitted
#'   twice, from the groups of `"kmeans"` and from the cut of `"density"` to
#'   `k` (where density shows at least `k` peaks), and the one of least ICL
#'   gives the groups.
#' * `"mixture_merged"`: the components of `"mixture"`, two of them joined
#'   again where the mixture's valley between them is its own rather than
#'   the points'. A mixture of Gaussians covers a curved or flat-topped
#'   cluster (a moon, a ring, a band) with several components and dips
#'   between them where the micro-clusters show one body; where classes
#'   overlap, it fits the points between them too. So two components of one
#'   group of `"density"` join when the fill of the valley between them
#'   under the mixture (its densest pass over neighbouring micro-clusters,
#'   as a share of the lower of the two components' densest micro-clusters)
#'   is less than half the fill the micro-clusters' own density shows there.
#'   The mixture's density is that of each component's weighted mean and
#'   variance per coordinate over the micro-clusters it holds, each standing
#'   for points spread over its radius. Given `k`, when there are at least `k`
#'   components left they merge down to `k` as the groups of `"density"` do
#'   given `k`, the fullest valley first; with fewer, the groups are those of
#'   `"density"` given `k`.
#'   It gains on the tuning sets of the benchmark but not on the held-out
#'   ones, and fits a mixture at every checkpoint (about ten times the time
#'   of `update()` with `"density"`), so it is not the default
#'   (`bench/quality.md`).
#' * `"reach"`: groups by density where each strong micro-cluster's reach,
#'   not a multiple of the radius, sets the scale. Its reach is how far one
#'   goes from it, nearest first among its 16 nearest strong micro-clusters,
#'   to gather the weight of 5 of mean weight, its own included, and never
#'   less than the radius: short in a dense cluster, long in a sparse one.
#'   Its density is the weight it gathers over the volume of the ball its
#'   reach spans. Two
#'   strong micro-clusters are linked when each lies within twice the other's
#'   reach, so a dense cluster's short reach never stretches into a sparse
#'   cluster beside it. Each micro-cluster climbs along its links to the
#'   densest it can reach; two such peaks merge, the fullest valley first,
#'   where the density of the densest link between them reaches 0.7 of the
#'   lower peak. There is no share of the weight that makes a group too
#'   small to stand alone. Given `k`, the peaks merge until `k` remain, and
#'   the groups are those of `"kmeans"` when there are fewer peaks than `k`.
#'   It suits `radius = "local"`, which gives each cluster micro-clusters at
#'   its own scale.
#'   It loses to `"density"` on the tuning sets of the benchmark, with either
#'   radius, so it is not the default; with `radius = "local"` it keeps many
#'   separated clusters and clusters of unequal density apart (`bench/shapes.md`).
#' * `"kmeans"` (needs `k`): `k` groups by weighted k-means on the centers of
#'   the strong micro-clusters (the best of 10 k-means++ starts, drawn
#'   natively as R would draw them after `set.seed(1)`, so the same model
#'   always gives the same groups and the session's random numbers are left
#'   alone).
#'
#' The defaults were chosen on a benchmark of 28 labelled data sets and six
#' simulated streams (`bench/quality.R` in the package sources).
#'
#' @section Choosing the radius:
#' `radius` is the size of a micro-cluster in data units. It must be well
#' below the gap between the clusters you want told apart, and large enough
#' that a typical point finds a center. Without a `radius`, the model buffers
#' the first 1,000 points of the stream, chooses one from them by the rule of
#' [suggest_radius()] (a quantile of the distances between the points) and
#' absorbs them with it. With some 40 or more clusters among them, or
#' clusters of very different spreads, `radius = "local"` fits them better:
#' the model then chooses by `suggest_radius(rule = "local")`, the local
#' scale of the buffered points. The other defaults suit streams
#' whose clusters change over a few thousand points: weights halve every 800
#' points (`lambda = 0.00125`), chosen on a benchmark of evolving streams
#' (`bench/evolving.R`) as the fastest fading that still remembers a concept
#' gone for 3,000 points and keeps stationary clusters whole. Sweeps come
#' every 500 points (`gap`), more often than a half-life: the
#' micro-clusters of stray points go sooner, which lifts the strength floor
#' (a share of the mean weight) above the micro-clusters of noise. Recent weights
#' (see "Macro-clusters") fade four times as fast: fast enough that what is
#' left of where clusters met stops bridging them, slow enough that the
#' micro-clusters of a thin steady cluster (a ring) are not judged stale
#' for a short run of points that missed them.
#'
#' Until the buffer is full, every reading (`m$radius`, [micro_clusters()],
#' [predict()], [summary()], [plot()], ...) shows a provisional model: the
#' points buffered so far, absorbed with the radius they give. It is made at
#' the first reading after the buffer changed and kept until it changes
#' again. So a data set of fewer than 1,000 rows gets a radius and
#' micro-clusters, and since nothing is fixed before the buffer is full, a
#' stream cut into any `update()` calls still gives the model it gives
#' uncut. `m$warming_up` is `TRUE` while the radius can still change.
#'
#' The buffered points are absorbed as a set, not in the order they came.
#' The densest of them (with the most others within the radius), each
#' at least the radius from every denser one so chosen, open the
#' micro-clusters; then the others join, densest first, all at the time of
#' the last (ties go by coordinates). So the micro-clusters open at the
#' modes of the data, and a data set that fits in the buffer gives the same
#' model in any row order. Counting its points, the clock gives the
#' buffered points no times of their own: each weighs the mean of the
#' weights their ages would give, so that the buffer holds the weight it
#' would have held point after point. On stream times (a scaled model given
#' its radius buffers to choose its scale) each weighs what its age gives
#' it.
#'
#' When the buffered points are all one point, the buffer doubles, up to
#' 8,000 points. If those are still all one point, the model warns (a
#' warning of class `kelpvane_constant_warmup`) and takes the radius 1; a
#' provisional model of a single repeated point shows radius 1 as well.
#' Memory stays within the 8,000 buffered points whatever the stream.
#'
#' @section When the points no longer fit the radius:
#' The model judges how recent points fit its radius over windows of its
#' clock `gap` long (500 points by default; windows of fewer than 100 points,
#' and the first, when the model starts empty, are not judged). A window
#' misfits when more than half of its points find no micro-cluster within
#' the radius (the radius is too small for them: with a radius that fits,
#' most points find one), or when more than half lie within a quarter of the
#' radius of their
#' nearest micro-cluster (it is too large). Data that change units halfway
#' do this: multiplied by 10, nearly all points find no micro-cluster. A
#' model whose radius does not adapt warns once in its life, with a warning
#' of class `kelpvane_radius_misfit` that names the share of the window's
#' points that misfit; the warning changes nothing the model holds, and a
#' given `radius` is kept.
#'
#' With `radius = "adaptive"` the model chooses its first radius as without
#' one, and chooses it again from recent points: after a window that
#' misfits, it keeps its next 1,000 points, applies the rule of
#' [suggest_radius()] to them, and takes the radius it gives if that differs
#' from the current one by more than 2 times (points that fit the radius give
#' about the same one). A larger radius re-forms the micro-clusters: each,
#' heaviest first, takes in those within the new radius of it that no
#' heavier one took; their weights, recent weights and relations add, and
#' its center moves to their mean by weight, so no point's weight is lost. A
#' smaller radius cannot split micro-clusters: the ones it finds too large
#' keep their weight and fade as new points form smaller ones. A change
#' that leaves most points finding a micro-cluster and few very close to one
#' (units divided by 10, when the clusters lie far apart) is not seen, and
#' the radius stays. The change is made whole or not at
#' all, and saved with the model: a saved adaptive model read back goes on
#' as it would have. Choosing the radius again costs a pass over the pairs
#' of 1,000 points, once per misfit; otherwise an adaptive model costs what
#' another does.
#' `m$adaptive` tells whether a model adapts. Models to be merged need
#' one radius (see below): give them a number.
#'
#' @section Scaled coordinates:
#' One radius measures every coordinate, so columns in widely different units
#' (metres beside grams) cluster on the widest alone. With `scale = TRUE` the
#' model standardizes its coordinates: it buffers the first 1,000 points
#' (also when `radius` is given), takes the mean and the standard deviation
#' of each coordinate over them (a coordinate constant over them keeps its
#' units), and from then on works on `(x - centre) / spread` for every input:
#' [update()], [predict()], [augment()][augment.kelpvane()]. The centre and
#' spread are fixed for the model's life and saved with it (`m$centre`,
#' `m$spread`; while the model buffers, those of the points buffered so
#' far). `radius` is then in standardized units, and the chosen radius is
#' chosen from the standardized points. Results are reported in data units:
#' [micro_clusters()] gives centers in the units of the input, and [plot()]
#' draws each micro-cluster as the ellipse it covers in data units. A scaled
#' model given its `radius` takes stream times (see [update()]) from its
#' first row on, also while it buffers.
#'
#' `scale` may also give the centre and spread to use, as
#' `list(centre = , spread = )` with one value per coordinate in the order
#' of the model's coordinates, or as rows (a matrix or data frame, such as a
#' sample of the stream) whose means and standard deviations they are. The
#' model then standardizes from its first point on and buffers only to
#' choose its radius, if it has none.
#'
#' Without `scale`, a model choosing its radius warns (class
#' `kelpvane_spreads_differ`) in the [update()] call in which the standard
#' deviations of the coordinates over the buffered points first differ by
#' more than 100 times. A model given its radius buffers nothing unless
#' scaled, and does not check.
#'
#' Models that are to be merged (shards of one stream, see
#' [merge()][merge.kelpvane()] and [fit_shards()]) need one radius: choose
#' it once with [suggest_radius()] on a sample of the whole stream and give
#' it to every shard, since shards left to choose their own choose different
#' ones from their different first points. Scaled models cannot be merged
#' unless their centres and spreads agree: give every shard the same scale,
#' for instance `scale = x[sample(nrow(x), 1000), ]` from the same sample.
#'
#' @section Radius underflow:
#' A radius so small that its square underflows to 0 (below about 1e-162)
#' still joins identical points: points count as closer than the radius when
#' their squared distance is below its square or is 0.
#'
#' @section The model object:
#' A model lives in native memory and [update()] changes it in place, so the
#' model needs no reassignment. `m2 <- m` gives a second name for the same
#' model, not a copy: updating `m2` updates `m`. [copy_model()] makes an
#' independent copy. Parameters and counters read as `m$radius`,
#' `m$lambda`, `m$gap`, `m$min_weight`, `m$alpha`, `m$relation_floor`,
#' `m$coordinates`, `m$seen`, `m$skipped`, `m$clock` (its time: the points
#' counted, or the last stream time given to [update()]), `m$warming_up`,
#' `m$scaled`, `m$centre`, `m$spread`, `m$checkpoint`, `m$checkpoint_time`
#' (the time of the last checkpoint) and `m$history`; they cannot be
#' assigned.
#'
#' @section Saving:
#' `saveRDS()` saves a model at any moment, also while it is still choosing
#' its radius and from a condition handler while an [update()] is being
#' stopped: R writes a plain snapshot of the native model, and `readRDS()`
#' rebuilds it, so the reloaded model carries on exactly as the saved one
#' would have. Keeping a model saveable costs nothing per call. A reloaded
#' snapshot is checked in full first, every setting included, and at the
#' first use its record of skipped lines (see [skipped_lines()]) by its
#' form; a damaged model gives an error of class `kelpvane_corrupt_model`
#' at every use. A model saved by kelpvane 0.2.0 kept `min_weight`,
#' `alpha`, `k` and `macro` beside the snapshot: at its first use they are
#' checked by the rules that `kelpvane()` applies to its arguments and move
#' into the model. Models saved by kelpvane 0.1.0 are upgraded on first use.
#'
#' @section Costs:
#' A point costs one exact radius search and the work on the centers found;
#' the index is never rebuilt as a whole. A sweep costs one pass over the
#' weights plus what it removes; a halving, one pass over the relations.
#' Native memory grows with the number of micro-clusters and relations, not
#' with the points seen.
#'
#' @param radius Radius of a micro-cluster in data units: a positive, finite
#'   number, or `NULL` (the default): the model then buffers its first
#'   points, chooses the radius from them and absorbs them with it; until
#'   then, readers see a provisional model of the buffered points with the
#'   radius they give. See "Choosing the radius". `"local"` chooses it from
#'   the same points by their local scale. `"adaptive"` chooses it as `NULL`
#'   does, and again from recent points when they no longer fit it; see
#'   "When the points no longer fit the radius".
#' @param lambda Fading rate per unit of the model's clock: per point, or per
#'   second on date-times (per unit of the times given; see "Stream times"
#'   in [update()]). Weights halve every `1 / lambda` units;
#'   [fading_rate()] turns a half-life such as `"6 hours"` into a rate. A
#'   number from 0 to 64: 0 turns fading off, and at 64 a weight has faded
#'   to nothing (2^-64) one unit later.
#' @param gap Clock units (points, or seconds on date-times) between two
#'   sweeps that remove faded centers: a positive whole number. About one
#'   half-life (`1 / lambda`) works well.
#' @param min_weight Share of the mean weight of the live micro-clusters
#'   that a micro-cluster needs to be *strong*, that is, to take part in
#'   macro-clusters: a number at least 0. Weights count points absorbed,
#'   faded, so at the default 0.2 a micro-cluster is strong once it holds a
#'   fifth of the points of an average one.
#' @param alpha Share of their mean weight that the relation of two strong
#'   micro-clusters must reach to join them with `macro = "relations"` or
#'   `"joined"`: a number in \[0, 1\].
#' @param k Number of macro-clusters wanted: a positive whole number, or
#'   `NULL` (the default) to find it from the data.
#' @param macro How strong micro-clusters are grouped into macro-clusters:
#'   `"density"` (the default), `"relations"`, `"joined"`, `"hierarchy"`,
#'   `"mixture"`, `"mixture_merged"`, `"reach"` or `"kmeans"` (which needs `k`);
#'   see "Macro-clusters".
#' @param scale `FALSE` (the default), `TRUE` to standardize the
#'   coordinates by the centre and spread of the first points, or the centre
#'   and spread to standardize them by: `list(centre = , spread = )`, or rows
#'   to take them from; see "Scaled coordinates".
#' @param checkpoint Stream time between two checkpoints, at which the model
#'   groups its strong micro-clusters into numbered macro-clusters: a
#'   positive whole number, in points or in the units of the stream times
#'   given to [update()] (like `gap`). The default, 1000, is about a
#'   half-life at the default `lambda`: the grouping follows the clusters
#'   as they change while its cost stays a small share of the points'. See
#'   "Checkpoints" in [macro_clusters()].
#' @param history `TRUE` (the default) to record the macro-clusters at every
#'   checkpoint and the events between checkpoints (see [cluster_history()]),
#'   `FALSE` to record nothing.
#' @return A model of class `"kelpvane"`, with no points yet.
#' @seealso [update.kelpvane()], [predict.kelpvane()], [plot.kelpvane()]
#' @export
#' @examples
#' s <- simulate_stream(n = 2000, k = 3, seed = 1)
#' m <- kelpvane(radius = 0.1)
#' update(m, s[, 1:2])
#' m
#' m3 <- kelpvane(radius = 0.1, k = 3, macro = "kmeans")
#' update(m3, s[, 1:2])
#' table(macro_clusters(m3)$macro)
kelpvane <- function(radius = NULL, lambda = 0.00125, gap = 500,
                     min_weight = 0.2, alpha = 0.1, k = NULL, macro = NULL,
                     scale = FALSE, checkpoint = 1000, history = TRUE) {
  adaptive <- identical(radius, "adaptive")
  local_radius <- identical(radius, "local")
  if (adaptive || local_radius) {
    radius <- NULL
  } else if (!is.null(radius)) {
    check_number(radius, "radius", function(x) x > 0 && is.finite(x),
                 "a positive finite number, NULL, \"local\" or \"adaptive\"")
  }
  check_number(lambda, "lambda", function(x) x >= 0 && x <= 64,
               "a number from 0 to 64")
  check_number(gap, "gap", function(x) x >= 1 && x == trunc(x) && x < 2^52,
               "a positive whole number")
  check_setting(min_weight, "min_weight")
  check_setting(alpha, "alpha")
  if (!is.null(k)) check_setting(k, "k")
  macro <- macro %||% "density"
  check_choice(macro, "macro", macro_methods)
  scale <- scale_argument(scale)
  check_number(checkpoint, "checkpoint", function(x) x >= 1 && x == trunc(x) && x < 2^52,
               "a positive whole number")
  check_flag(history, "history")
  if (macro == "kmeans" && is.null(k)) {
    cli::cli_abort("{.arg macro} = {.val kmeans} needs {.arg k}.",
                   class = "kelpvane_bad_argument")
  }

  new_model(radius = if (is.null(radius)) NA_real_ else as.double(radius),
            lambda = as.double(lambda), gap = as.double(gap),
            min_weight = as.double(min_weight), alpha = as.double(alpha),
            relation_floor = relation_floor(min_weight, alpha, lambda, gap),
            scale = scale$scaled, centre = scale$centre, spread = scale$spread,
            settings = list(k = if (is.null(k)) NULL else as.integer(k),
                            macro = macro),
            checkpoint = as.double(checkpoint), history = history,
            adaptive = adaptive, local_radius = local_radius)
}

# Relations weaker than this, in weight units, can never join two strong
# micro-clusters: strong ones weigh at least min_weight times the mean
# weight, and no live micro-cluster weighs less than a point absorbed two
# sweeps ago.
relation_floor <- function(min_weight, alpha, lambda, gap) {
  alpha * min_weight * 2^(-2 * lambda * gap)
}
