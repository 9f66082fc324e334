#!/bin/sh
# Fails when the shared object exports a symbol outside the library's public names, or none at all,
# needs a BLAS of the host's, keeps thread-local storage in the static block, or can be unloaded.
set -eu
lib="$1"
defined=$(nm -D --defined-only "$lib" | awk '{print $3}')
[ -n "$defined" ] || { echo "no exported symbols in $lib"; exit 1; }
echo "$defined" | grep -q '^vekError$' || { echo "vekError is not exported"; exit 1; }
bad=$(echo "$defined" | grep -Ev '^(vek|_vek|objectCount$|copy_assignment_array$|assignment_change_count$|PyInit__pyvek$|GaborEnvelope2D$|RealGabor2D$|ImagGabor2D$|IntSwap$|cmpSortMSTNodeAscending$|cmpSortMSTNodeDescending$|addAllPriorsToGraph$|computeAndUpdateSaliency$|computeAndUpdateSaliencyByPriors$|computeColorDistance$|computeFeatureDistance$|computeQuantizedDatasetKMeans$|convertToLab$|getFinalSaliency$|implicitSalientRegionSmoothing$|updateSuperpixels$|FLIMConvolutionalLayer$|SubsampleImage$|NormalizeImagePerBand$|MImageToFeatureMatrixAtRow$|FLIMExtractFeaturesPerBatch$|FLIMExtractFeaturesPerImage$|FLIMExtractFeaturesFromLayerPerBatch$|FLIMExtractFeaturesFromLayerPerImage$|AdaptiveWeightsOtsu$|AdaptiveDecoder2$|AdaptiveDecoder3$|GetLabels$|LoadKernelLabels$|NumberOfTruelabels$|getKernelWeights$|LabelMarkers$|LearnKernelBank$|ConsensusKernelbank$|KernelBankByPCA$|ConsensusBias$|FLIMExtractFeaturesFromLayer$|run_tsne$|zeroMean$|computeSquaredEuclideanDistance$|computeGaussianPerplexity$|computeGaussianPerplexity2$|symmetrizeMatrix$|computeGradient$|computeExactGradient$|evaluateError$|evaluateError2$|randn_tsne$)' || true)
if [ -n "$bad" ]; then
  echo "unexpected exported symbols:"; echo "$bad"; exit 1
fi
# Its BLAS and LAPACK are inside it: it needs no BLAS library and looks up no BLAS symbol, which
# would bind to whichever BLAS the host process loaded first.
if readelf -d "$lib" | grep NEEDED | grep -Eqi 'blas|lapack'; then
  echo "$lib depends on a BLAS library:"; readelf -d "$lib" | grep NEEDED; exit 1
fi
blas=$(nm -D --undefined-only "$lib" | awk '{print $2}' | grep -Ei '^(cblas_|openblas|goto|lapack|[sdcz](gemm|gemv|syrk|getr[fis]|gecon|gesdd|syev)_)' || true)
if [ -n "$blas" ]; then
  echo "$lib looks up BLAS symbols:"; echo "$blas"; exit 1
fi
# No thread-local storage of the initial-exec model (the STATIC_TLS flag): a module loaded by dlopen
# takes it from a small reserve that glibc does not get back when the module is unloaded, so that a
# host that loads and unloads the library runs out of it after a few rounds.
if readelf -d "$lib" | grep FLAGS | grep -q STATIC_TLS; then
  echo "$lib keeps thread-local storage in the static block:"; readelf -d "$lib" | grep FLAGS; exit 1
fi
# Stays loaded once loaded (the NODELETE flag): a dlclose must not unmap the OpenMP runtime under
# the idle members of the library's team.
if ! readelf -d "$lib" | grep FLAGS_1 | grep -q NODELETE; then
  echo "$lib can be unloaded (no NODELETE flag)"; exit 1
fi
echo "exports ok: $(echo "$defined" | wc -l) symbols"
