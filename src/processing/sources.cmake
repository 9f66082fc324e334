# Sources of filtering, geometry and reslicing.
list(APPEND VEK_SOURCES
  src/processing/vekReslice.cpp
  src/processing/vekFiltering.cpp
)
