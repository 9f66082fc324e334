# Sources of the filtering, geometry, spectra, descriptors and rendering.
list(APPEND VEK_SOURCES
  src/processing/vekPlane.cpp
  src/processing/vekReslice.cpp
  src/processing/vekProjection.cpp
  src/processing/vekGraphics.cpp
  src/processing/vekRendering.cpp
  src/processing/vekDrawing.cpp
  src/processing/vekLBP.cpp
  src/processing/vekFiltering.cpp
  src/processing/vekFilteringMatrix.cpp
  src/processing/vekFilteringSmooth.cpp
  src/processing/vekFilteringLayers.cpp
  src/processing/detail/pooling.cpp
  src/processing/vekSpectrum.cpp
  src/processing/detail/fourier.cpp
  src/processing/vekInterpolation.cpp
  src/processing/vekGeometric.cpp
  src/processing/vekDescriptors.cpp
  src/processing/vekBIC.cpp
  src/processing/vekHOG.cpp
  src/processing/vekObjectAxes.cpp
)

# The Sobel magnitude takes roots of whole rows of doubles: without errno the loop vectorises, to
# the same correctly rounded values (errno is read nowhere).
set_source_files_properties(src/processing/vekFiltering.cpp PROPERTIES COMPILE_OPTIONS -fno-math-errno)

# The transforms' instruction-set clones must round alike, so that a spectrum has the same bits on
# every processor: no contraction into fused multiply-adds, which only some clones (and some
# processors) have, and no vectorising of the scalar line's complex products, which GCC turns into
# fused multiply-add-subtracts whatever the contraction setting (its kernels are written in vector
# types and do not need it).
set_source_files_properties(src/processing/detail/fourier.cpp PROPERTIES COMPILE_OPTIONS
                            "-ffp-contract=off;-fno-tree-slp-vectorize")
