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
