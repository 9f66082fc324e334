# Sources of the learned features: tensors and the neural-network layers.
list(APPEND VEK_SOURCES
  src/features/vekTensor.cpp
  src/features/vekDeepLearning.cpp
)
