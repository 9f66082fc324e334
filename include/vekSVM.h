/* Support vector machines over libsvm: the machine record, training one-versus-one (a single libsvm
 * model over all classes) and one-versus-all (one model per class), classification, the linear
 * decision hyperplanes of linear and precomputed-kernel machines, the model file, kernelized data
 * sets for precomputed kernels and the support-vector positions of a trained model.
 *
 * Training reads the samples whose status has VEK_TRAIN, in data-set order (training sample t is the
 * t-th of them); the data set's ntrainsamples must equal their number. Classification writes label
 * (and, as each function says, weight) into the samples whose status shares a bit with the mask and
 * returns how many of them got a label other than their truelabel; other samples are untouched.
 *
 * Kernels: libsvm's linear (0), RBF (2) and precomputed (4) types in params->kernel_type. With a
 * precomputed kernel a sample's features are its kernel values against the training samples in
 * training order (vekKernelizeDataSet), so feature j is the kernel with training sample j.
 *
 * Ownership: a machine owns its parameters, problem, models and class values; the kept data set Z
 * is the caller's and must outlive every use of the hyperplanes and the model writer. The trained
 * models point into the problem's node arrays, so the problem is released only together with them.
 * A machine must not be trained or classified from two threads at once; classification runs its
 * samples in parallel. libsvm reports training progress on standard output; probability training
 * draws from the C library's rand().
 *
 * Errors are fatal (vekError) and name the reporting function; a null machine stops with "SVM is
 * NULL", a null data set with "Dataset is NULL". */
#ifndef VEK_SVM_H
#define VEK_SVM_H

#include <stdio.h>

#include "vekDataSet.h"
#include "vekDefs.h"
#include "vekDict.h"
#include "vekMatrix.h"

VEK_BEGIN_DECLS

/* libsvm's records (<libsvm/svm.h>, the 3.25 interface); include that header to read them. */
struct svm_node;
struct svm_problem;
struct svm_parameter;
struct svm_model;

/* ---- Records ---- */

typedef struct vekSVM {
    int multiClass;                 /* 0 one-versus-one, 1 one-versus-all */
    struct svm_parameter *params;   /* training parameters, owned */
    struct svm_problem *problem;    /* the training problem, owned; null before training and once read */
    struct svm_model **model;       /* nmodels slots, owned; slot 1 of a two-class one-versus-all
                                       machine stays null (model 0 serves both classes) */
    double *truelabel;              /* the class of each one-versus-all model, owned; null one-versus-one */
    int nmodels;                    /* model slots in use */
    int kernelization;              /* a flag kept in the model file for the caller; 0 at creation */
    vekDataSet *Z;                  /* the data set kept at training, borrowed, never freed here */
} vekSVM;

/* A linear decision function: the value of x is feat . x - bias. */
typedef struct vekSVMHyperplane {
    int n;       /* number of weights */
    float *feat; /* n weights, owned */
    float bias;
} vekSVMHyperplane;

/* ---- Creation and release ---- */

/* A new zero-filled libsvm parameter record: C-SVC, RBF kernel, degree 3, gamma 0, coef0 0, cache 100
 * MB, eps 1e-5, C 1, no class weights, nu 0.5, p 0.1, shrinking on, no probability estimates.
 * Released with libsvm's svm_destroy_param and free(). */
VEK_API struct svm_parameter *vekDefaultLibSVMParams(void);

/* Untrained one-versus-all machines (multiClass 1) over the default parameters with C-SVC and the
 * given C: with the default (RBF) kernel, the linear kernel, the RBF kernel with libsvm's gamma =
 * sigma, and the precomputed kernel. Released with vekDestroySVM. */
VEK_API vekSVM *vekCreateSVC(double C);
VEK_API vekSVM *vekCreateLinearSVC(double C);
VEK_API vekSVM *vekCreateRBFSVC(double C, double sigma);
VEK_API vekSVM *vekCreatePreCompSVC(double C);
/* kernel 0 linear, 1 RBF (sigma as gamma), 2 precomputed; any other value warns "Invalid kernel
 * type. Creating linear SVM." and makes a linear machine. multiClass is then set to the argument. */
VEK_API vekSVM *vekCreateSVM(int kernel, int multiClass, double C, double sigma);
/* A machine from the string under "kernel" ("RBF" with the real "sigma", "linear" or "precomputed",
 * compared exactly) and the real under "C"; null for any other kernel name. A missing key or a
 * value of another type stops with the dictionary's errors. */
VEK_API vekSVM *vekCreateSVMFromDict(vekDict *dict);

/* Releases the parameters (svm_destroy_param), the problem and the models, and the record; never the
 * kept data set. Takes the record itself; null does nothing. */
VEK_API void vekDestroySVM(vekSVM *svm);
/* vekDestroySVM(*svm), then *svm becomes null; a null address or pointer does nothing. */
VEK_API void vekDestroySVMClassifier(vekSVM **svm);
/* Releases the problem, every model, the model array and the class values (all become null);
 * nmodels is left as it was. */
VEK_API void vekDestroyProblemAndModels(vekSVM *svm);
/* Releases the problem (null afterwards). The models trained on it point into its node arrays and
 * go with it, as in vekDestroyProblemAndModels; a read machine has no problem and keeps its models. */
VEK_API void vekDestroyProblem(vekSVM *svm);
/* Releases model `model` (its slot becomes null) and, on a one-versus-all machine, sets its class
 * value to 0. An index outside 0..nmodels-1 is fatal ("Invalid model index: %d"). */
VEK_API void vekDestroyModel(vekSVM *svm, int model);

/* ---- Problems and training ---- */

/* Fills nodes from the sample: every feature j becomes (index j + 1, value feat[j]), zeros included,
 * closed by (index -1). With a precomputed kernel node 0 is first (index 0, value serial + 1). The
 * array must hold nfeats + 1 nodes, plus 1 when precomputed. */
VEK_API void vekSampleToSvmSample(struct svm_node *nodes, int serial, int nfeats, bool precomputed,
                                  const vekSample *sample);

/* A new libsvm problem over the VEK_TRAIN samples of Z in data-set order (labels their truelabel),
 * for the machine's kernel. Fatal: "Invalid kernel matrices" when the kernel is precomputed and
 * ntrainsamples differs from nfeats; "Wrong number of train samples in dataset" when the marked
 * samples differ from ntrainsamples (counted before anything is built). The problem belongs to
 * whoever stores it in a machine's `problem`, which releases it. */
VEK_API struct svm_problem *vekDataSetToSVMProblem(vekSVM *svm, vekDataSet *Z);

/* vekSVMTrainOVA(svm, Z, Z) when multiClass is 1, else vekSVMTrainOVO(svm, Z, Z). */
VEK_API void vekSVMTrain(vekSVM *svm, vekDataSet *Z);
/* One libsvm model over all classes of the training samples of Z (earlier problem and models are
 * released first); Zkeep becomes the kept data set, multiClass 0, nmodels 1. Returns the model, which
 * the machine owns. No training sample is fatal ("No samples for training"). */
VEK_API struct svm_model *vekSVMTrainOVO(vekSVM *svm, vekDataSet *Z, vekDataSet *Zkeep);
/* One model per class c = 1..Z->nclasses in order of first appearance among the training samples:
 * class c's samples +1, the others -1. truelabel[i] is class i's value; a two-class problem trains
 * model 0 only and leaves slot 1 null. Zkeep becomes the kept data set, multiClass 1. Fatal:
 * "Problem on finding next class to train" (fewer distinct training labels than nclasses, or no
 * training sample). A single class gives a model without a decision function (value 0). */
VEK_API void vekSVMTrainOVA(vekSVM *svm, vekDataSet *Z, vekDataSet *Zkeep);

/* ---- Classification (mask: the status bits of the samples to classify, VEK_TEST in practice) ----
 * All stop with "SVM not trained yet" on a machine without models. A precomputed kernel needs at
 * least as many features as the largest training serial of a support vector ("Invalid kernel
 * matrices"). */

/* label = libsvm's prediction; weight untouched. Fatal on a one-versus-all machine ("This is not a
 * one-versus-one SVM"). */
VEK_API int vekSVMClassifyOVO(vekSVM *svm, vekDataSet *Z, unsigned char sample_status);
/* label = libsvm's prediction with probability estimates, weight = the estimate of that label.
 * Fatal on a one-versus-all machine ("This is not a p-SVM"). */
VEK_API int vekSVMClassifyOVO_Probability(vekSVM *svm, vekDataSet *Z, unsigned char sample_status);
/* One-versus-all through libsvm: each model's decision value oriented by its label[0] (positive for
 * its own class; with two classes the second is the negation of the first); label = the class of
 * the largest (ties: the class met first in training), weight = 1 - exp(-|largest|). Fatal on a
 * one-versus-one machine ("This is not a one-versus-all SVM"). */
VEK_API int vekSVMClassifyOVA(vekSVM *svm, vekDataSet *Z, unsigned char sample_status);
/* One-versus-all by the hyperplanes of a linear or precomputed-kernel machine over the features of
 * Z (plain features, like the kept data set): score j = w_j . x - bias_j, label the class of the
 * largest (ties as above), weight that score. When scores is not null, *scores receives a new
 * nsamples x nmodels matrix (rows of unclassified samples zero), released with vekDestroyMatrix.
 * Fatal: the one-versus-all check, "This function is not able to compute the decision hyperplane
 * in the nonlinear case." and "The SVM model trained for OVA classification does not contain the
 * expected training data set" (no kept data set). */
VEK_API int vekSVMLinearClassifyOVA(vekSVM *svm, vekDataSet *Z, unsigned char sample_status, vekMatrix **scores);
/* The classifier for the machine: one-versus-all by hyperplanes (linear and precomputed kernels) or
 * through libsvm (others); one-versus-one with probabilities when params->probability is 1. */
VEK_API int vekSVMClassify(vekSVM *svm, vekDataSet *Z, unsigned char sample_status);

/* ---- Hyperplanes of linear and precomputed-kernel models ----
 * The weights are sum_s coef_s x_s over the model's support vectors, x_s the features in Z of the
 * training sample that support vector s stands for, oriented by the model's label[0]; Z is the kept
 * data set (plain features). A machine trained in memory finds each training sample at the
 * position it had in the training data set; a read machine at the training position itself (the
 * stored data set holding the training samples only). Slot 1 of a two-class one-versus-all machine
 * is model 0's hyperplane negated. Fatal: "This function is not able to compute the decision
 * hyperplane in the nonlinear case."; "SVM not trained yet" for an empty slot; "Invalid model
 * index: %d"; a model without a decision function (one class); a support vector outside Z. */

/* A new hyperplane of n zero weights and bias 0, released with vekDestroySVMHyperplane. */
VEK_API vekSVMHyperplane *vekCreateSVMHyperplane(int n);
/* Frees the weights and the record; *h becomes null; null does nothing. */
VEK_API void vekDestroySVMHyperplane(vekSVMHyperplane **h);
/* The hyperplane of model `model` as a sample whose feat is a new array of Z->nfeats weights (the
 * caller frees it), every other field zero; the bias goes to *bias. */
VEK_API vekSample vekSVMGetNormalHyperplaneAsSample(vekSVM *svm, int model, vekDataSet *Z, float *bias);
/* The same as a new hyperplane of Z->nfeats weights. */
VEK_API vekSVMHyperplane *vekSVMGetNormalHyperplane(vekSVM *svm, int model, vekDataSet *Z);
/* A new array of nmodels new hyperplanes, entry i of model i; for nmodels 2 both entries are model
 * 0's hyperplane (equal). Release each with vekDestroySVMHyperplane and the array with free(). */
VEK_API vekSVMHyperplane **vekSVMGetAllNormalHyperplanes(vekSVM *svm, vekDataSet *Z);

/* ---- Model file ----
 * A zip archive (path ending in ".zip") holding info.data and, when the machine keeps a data set,
 * dataset.zip (the OPF data-set archive). info.data: nmodels, kernelization, the class line ("[ 3.0
 * 1.0 2.0 ]", "[]" one-versus-one), "===", then per existing model libsvm's model text, "SV_INDICES",
 * their count and the indices on one line, the training-parameters block and "===". Reading refuses
 * malformed files with the library's error. libsvm's model writer and reader are serialised
 * (they switch the process's locale). */

/* Writes the archive. Fatal: "SVM is NULL", "Out Pathname is NULL", "The output Pathname for the SVM
 * model must end with extension \".zip\"", an empty model slot other than slot 1 of a two-class
 * one-versus-all machine, and the errors of vekWriteSVMInfo. */
VEK_API void vekWriteSVM(const vekSVM *svm, const char *pathname);
/* A new machine from the archive (its kept data set read from dataset.zip, or null), released with
 * vekDestroySVM together with that data set (vekDestroyDataSet): the machine does not own it. */
VEK_API vekSVM *vekReadSVM(const char *pathname);
/* info.data alone. */
VEK_API void vekWriteSVMInfo(const vekSVM *svm, const char *filename);
/* Fills a zero-filled machine from info.data (without the kept data set: support-vector indices are
 * checked against it by vekReadSVM). */
VEK_API void vekReadSVMInfo(vekSVM *svm, const char *filename);
/* Writes one training-parameters block of params (cache size, eps, C, class weights, nu, p,
 * shrinking, probability). Reals are written "%lf" when that text reads back exactly, else "%.17g". */
VEK_API void vekWriteSVMModelTrainingParams(FILE *fp, const struct svm_parameter *params);
/* Reads one block into params: false (the line consumed) at the end of the stream or when the next
 * line is not "TRAINING_PARAMS"; a malformed block is fatal. Class-weight arrays read replace those
 * of params without freeing them. */
VEK_API bool vekReadSVMModelTrainingParams(FILE *fp, struct svm_parameter *params);
/* Copies cache_size, eps, C, nr_weight, weight_label, weight (the arrays shared, not duplicated),
 * nu, p, shrinking and probability into the model's parameters. */
VEK_API void vekCopySVMModelTrainingParams(const struct svm_parameter *params, struct svm_model *model);

/* ---- Kernelized data sets and support-vector positions ---- */

/* A new data set with one sample per sample of Zin and one feature per sample of Zref: feature j of
 * sample i is the dot product of Zin's sample i and Zref's sample j (kernel 0, linear, the only one).
 * It takes ngroups, nclasses, ntrainsamples and the distance function from Zin and, per sample,
 * truelabel, label, id, weight and status. With trace_normalize, *trace receives the sum of feature
 * i of sample i over the first min(nsamples of Zin, of Zref) samples, and a nonzero trace divides
 * every feature; otherwise trace is untouched (and may be null). Fatal (as vekKernelizeDataSet):
 * "Reference dataset has no sample to kernelize from", "input dataset has no sample to be
 * kernelized", "Number of features on both datasets do not match", "Kernel function not supporte
 * yet". The product runs as vekMatrixOps.h says. */
VEK_API vekDataSet *vekKernelizeDataSet(const vekDataSet *Zref, const vekDataSet *Zin, int kernel,
                                        bool trace_normalize, float *trace);
/* A new array (free()) of the model's support-vector positions in training order, 0-based; *n
 * receives their number. Slot 1 of a two-class one-versus-all machine gives model 0's. Fatal for
 * another empty slot ("SVM not trained yet") and a model without indices. */
VEK_API int *vekExtractSupportVectorIndices(const vekSVM *svm, int model, int *n);
/* A new array (free()) of nmodels arrays, entry i from vekExtractSupportVectorIndices for model i;
 * *n receives a new array (free()) of the counts. */
VEK_API int **vekExtractAllSupportVectorIndices(const vekSVM *svm, int **n);

VEK_END_DECLS

#endif
