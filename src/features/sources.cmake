# Sources of the learned features: tensors, the neural-network layers, FLIM networks and their
# adaptive decoders.
list(APPEND VEK_SOURCES
  src/features/vekTensor.cpp
  src/features/vekDeepLearning.cpp
  src/features/vekFLIM.cpp
  src/features/vekFLIMLearn.cpp
  src/features/vekDecode.cpp
)
