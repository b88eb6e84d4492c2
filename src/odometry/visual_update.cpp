/*
 * Corrects the filter state with the camera tracks of one frame. Candidates are put in a random or
 * weighted order with hybrid-map tracks first; each one then has observations selected, gets a
 * point by triangulation or from a map, is linearised and must pass the filter's gate. Accepted
 * tracks are applied one by one, stacked into a batch, or promoted into the hybrid map. The
 * helpers pass the current track along in member buffers, so observations, camera poses, point and
 * Jacobian must be filled in that order. The blacklist and the random generator carry over from
 * frame to frame.
 */
#include "odometry/visual_update.hpp"

#include "codegen/parameters.hpp"
#include "odometry/camera_poses.hpp"
#include "odometry/ekf.hpp"
#include "odometry/ekf_state_index.hpp"
#include "odometry/output.hpp"
#include "odometry/track_jacobian.hpp"
#include "odometry/track_triangulator.hpp"
#include "odometry/visual_update_frame.hpp"
#include "odometry/visual_update_output.hpp"
#include "tracker/camera/camera.hpp"
#include "tracker/debug_visualizer.hpp"
#include "tracker/feature.hpp"
#include "tracker/frame.hpp"
#include "tracker/frame_visualization_data.hpp"
#include "tracker/visual_update_track.hpp"
#include "util/diagnostics.hpp"

#include <absl/container/flat_hash_map.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <map>
#include <random>
#include <utility>

namespace odometry {

namespace {

// Outcome of one candidate, the index of the counter it is counted under.
enum Outcome : int {
  ACCEPTED = 0,
  TOO_FEW_OBSERVATIONS = 1,
  BLACKLISTED = 2,
  TRIANGULATION_FAILED = 3,
  JACOBIAN_FAILED = 4,
  RMS_REJECTED = 5,
  CHI_SQUARE_REJECTED = 6,
  NOT_CLASSIFIED = 8,
};
// One past the highest outcome value, not the number of enumerators: 7 has no enumerator, yet its
// counter exists and stays 0.
constexpr int kOutcomeCount = 9;

// VisualUpdatePoint::kind.
constexpr int kTriangulatedPoint = 1;
constexpr int kHybridMapPoint = 2;
constexpr int kSlamMapPoint = 3;
constexpr int kRejectedPoint = 4;

// Triangulation status recorded for a point that was not triangulated.
constexpr int kPointNotTriangulated = 1;

// EKF::testMeasurement results, and an accepted track whose update was undone, counted with the
// chi-square rejections.
constexpr int kTestAccepted = 0;
constexpr int kTestRms = 2;
constexpr int kTestChiSquare = 3;
constexpr int kTestUndone = 4;

// Relinearisations of an iterated update: a start's first tracks converge within two or three.
constexpr int kStartRelinearizations = 4;
// An accepted track moves the state by at most this many standard deviations of its prior.
constexpr double kMaxStepDeviations = 3.0;

// With `depthScoreEnabled` a track's score is divided by its depth in metres, clamped to these
// bounds: near tracks constrain the translation best. A track without a depth scores as the
// farthest.
constexpr float kMinDepthFactor = 0.1f;
constexpr float kMaxDepthFactor = 20.0f;

// 2⁻⁶⁴ and the largest double below 1: a uniform draw in [0, 1) from two 32-bit outputs.
constexpr double kTwoToMinus64 = 5.421010862427522170e-20;
constexpr double kBelowOne = 0.9999999999999999;

// The buffers at the end of the class belong to the track being worked on, and the helpers read
// them instead of taking arguments. An instance therefore handles one update at a time, and a
// helper called before its inputs are refilled would work on the previous track.
class VisualUpdateImpl final : public VisualUpdate {
 public:
  // `parameters` is kept by reference and read during updates, so it must outlive the object. The
  // generator is seeded only here, which makes a run repeatable for the same seed and the same
  // sequence of calls.
  explicit VisualUpdateImpl(const Parameters& parameters)
      : parameters_(parameters),
        triangulator_(
            createTrackTriangulator(parameters.odometry, EkfStateLayout(parameters.odometry))),
        slamFilterUpdate_(SlamFilterUpdate::create(parameters.slam, parameters.slam)),
        rng_(static_cast<std::uint32_t>(parameters.odometry.rngSeed)),
        statisticsEnabled_(parameters.odometry.printVisualUpdateStats) {
    // The counters are later reached through `at()`, which throws on a missing key, so all indices
    // from 0 to 8 get their entry here.
    if (statisticsEnabled_) {
      for (int i = 0; i < kOutcomeCount; ++i) {
        frameCounters_[i] = 0;
        totalCounters_[i] = 0;
      }
    }
  }

  ~VisualUpdateImpl() override {
    if (!statisticsEnabled_) return;
    std::fprintf(stderr,
                 "Quillmere visual update outcomes over %d candidates: accepted %d, too few "
                 "observations %d, blacklisted %d, triangulation failed %d, Jacobian failed %d, "
                 "RMS rejected %d, chi-square rejected %d, not classified %d\n",
                 totalCandidates_,
                 totalCounters_[ACCEPTED],
                 totalCounters_[TOO_FEW_OBSERVATIONS],
                 totalCounters_[BLACKLISTED],
                 totalCounters_[TRIANGULATION_FAILED],
                 totalCounters_[JACOBIAN_FAILED],
                 totalCounters_[RMS_REJECTED],
                 totalCounters_[CHI_SQUARE_REJECTED],
                 totalCounters_[NOT_CLASSIFIED]);
  }

  void setDebugVisualizer(DebugVisualizer* visualizer) override { visualizer_ = visualizer; }

  // Leaves the caller's `candidates` reordered, and clears and refills the output points and
  // statistics. `frames` must not be empty, since the first camera's focal length scales the
  // limits. A candidate leaves the loop body early when it cannot be measured or is blacklisted,
  // and the whole loop ends at the update limits.
  void update(EKF& ekf,
              EkfStateIndex& stateIndex,
              const StateView& stateView,
              const VisualUpdateFrame& frame,
              std::vector<std::size_t>& candidates,
              const VisualUpdateOutput& output) override {
    const std::vector<tracker::Frame*>& frames = frame.frames;
    const std::vector<tracker::Feature>& tracks = frame.tracks;
    const std::vector<slam::Slam::Result::MapPoint>& slamPoints = frame.slamPoints;
    const absl::flat_hash_map<int, int>& slamTrackIndex = frame.slamTrackIndex;
    const bool fullFrame = frame.fullFrame;
    const bool isTracking = frame.isTracking;
    std::vector<VisualUpdatePoint>& points = output.points;
    VisualUpdateStats& stats = output.stats;
    api::FrameVisualizationData* visualization = output.visualization;
    const auto& o = parameters_.odometry;
    const auto& t = parameters_.tracker;
    const SlamEkfUpdateType slamType = parameters_.slam.slamEkfUpdateType;

    points.clear();
    nextBlacklist_.clear();
    stats.rejectedTracks.clear();
    stats.attemptedUpdates = 0;
    stats.successfulUpdates = 0;
    stats.behindCameraUpdates = 0;
    // Inverts the slot table into a lookup from track id to slot for this frame; -1 marks a slot
    // without a track.
    hybridTrackSlots_.clear();
    for (std::size_t slot = 0; slot < stateIndex.hybridMapSlots.size(); ++slot) {
      const int trackId = stateIndex.hybridMapSlots[slot];
      if (trackId != -1) hybridTrackSlots_[trackId] = static_cast<int>(slot);
    }

    orderCandidates(stateIndex, tracks, slamTrackIndex, candidates);
    // Hybrid-map tracks first, in their drawn order.
    std::size_t front = 0;
    // Swaps the hybrid tracks to the front. They keep their drawn order, the others may not: A, B,
    // H1, C, H2 becomes H1, B, A, C, H2 and then H1, H2, A, C, B. The loop below can stop at its
    // limits, so the front is what gets tried first.
    for (std::size_t i = 0; i < candidates.size(); ++i) {
      if (hybridTrackSlots_.count(tracks.at(candidates[i]).id) == 0) continue;
      std::swap(candidates[i], candidates[front]);
      ++front;
    }

    // Measurements are in normalized image coordinates, so the limits and the noise are divided by
    // the focal length: at 500, a value of 2 becomes 0.004. The first camera's focal length serves
    // for all cameras. The two gate limits are not const because rejections widen them during the
    // frame.
    const double focalLength = frames.at(0)->camera->getFocalLength();
    double rmseLimit = o.trackRmseThreshold / focalLength;
    double chiR = o.trackChiTestOutlierR / focalLength;
    const double sigma = o.visualR / focalLength;
    const double minSquaredDistance = o.triangulationMinDist * o.triangulationMinDist;
    const double maxSquaredDistance = o.triangulationMaxDist * o.triangulationMaxDist;
    const int stateDimension = ekf.getStateDimension();
    // A frame that is not full always goes through the accumulator, whatever the parameter says;
    // only tracks with a map point get that far on such a frame.
    const bool batch = o.batchVisualUpdate || !fullFrame;
    // The accumulator's rows, rounded to the nearest integer: a state of 201 entries with a
    // multiplier of 1.5 gives 301.5 + 0.5, so 302 rows, or 151 observations of two rows each.
    const Eigen::Index capacity = static_cast<Eigen::Index>(
        static_cast<double>(stateDimension) * o.batchVisualUpdateMaxSizeMultiplier + 0.5);
    Eigen::Index pending = 0;
    if (batch) {
      jacobian_.setZero(capacity, stateDimension);
      measured_.setZero(capacity);
      predicted_.setZero(capacity);
    }
    // Applies the stacked rows as one update with the common noise `sigma`. Old rows stay in the
    // matrix afterwards, which does no harm because only the first `pending` rows are read and new
    // ones overwrite them.
    auto applyPending = [&]() {
      if (pending == 0) return;
      ekf.visualUpdate(
          jacobian_.topRows(pending), predicted_.head(pending), measured_.head(pending), sigma);
      pending = 0;
    };
    // In batch mode `jacobian_`, `predicted_` and `measured_` hold the stacked rows of earlier
    // tracks, so the current track must be written elsewhere. In single mode the same members hold
    // the current track itself.
    Eigen::MatrixXd& H = batch ? trackJacobian_ : jacobian_;
    Eigen::VectorXd& predicted = batch ? trackPredicted_ : predicted_;
    Eigen::VectorXd& measured = batch ? trackMeasured_ : measured_;
    // Counts triangulation attempts, failed ones included, for the `maxVisualUpdates` limit.
    // Tracks with a map point do not add to it.
    int triangulations = 0;

    for (const std::size_t candidate : candidates) {
      if (statisticsEnabled_) ++frameCandidates_;
      const tracker::Feature& track = tracks.at(candidate);
      const int trackId = track.id;
      const auto hybridSlot = hybridTrackSlots_.find(trackId);
      const bool hybrid = hybridSlot != hybridTrackSlots_.end();
      int slamIndex = -1;
      // With a fixed map and updates on all frames, a track matched to a map point takes that
      // point's position instead of being triangulated. A track that is also in the hybrid map
      // uses its hybrid point, which is checked first below.
      if (parameters_.slam.fixedMap && slamType == SlamEkfUpdateType::ALL_FRAMES) {
        const auto match = slamTrackIndex.find(trackId);
        if (match != slamTrackIndex.end()) slamIndex = match->second;
      }
      const bool usesMapPoint = hybrid || slamIndex != -1;
      std::size_t count = 0;
      // The selection is handed the same generator that ordered the candidates, so adding,
      // dropping or moving a call here can change the random draws that follow.
      const int layout = stateIndex.selectTrackObservations(
          trackId, observationIndices_, o.trackSampling, rng_, t.useStereo, count);
      const bool longEnough = static_cast<long long>(count) >= o.trackMinFrames;
      // Only a track that has to be triangulated needs the minimum length and a full frame. The
      // length is checked first, so a short track is counted as such even on a frame that is not
      // full.
      if (!usesMapPoint) {
        if (!longEnough) {
          countOutcome(TOO_FEW_OBSERVATIONS);
          continue;
        }
        if (!fullFrame) continue;
      }
      // A map-point track without any observation has nothing to measure.
      if (observationIndices_.empty()) {
        countOutcome(TOO_FEW_OBSERVATIONS);
        continue;
      }
      // `blacklist_` comes from the previous frame. Adding the track to the next list again keeps
      // it blacklisted for as long as it reaches this check on each frame; one frame in which it
      // does not is enough to clear it. The check covers map-point tracks too.
      if (o.blacklistTracks &&
          std::find(blacklist_.begin(), blacklist_.end(), trackId) != blacklist_.end()) {
        nextBlacklist_.push_back(trackId);
        countOutcome(BLACKLISTED);
        continue;
      }

      stateIndex.getObservedPixels(
          trackId, observationIndices_, observations_, velocities_, measured);
      // Must come before the triangulation and the gate, so that both the point and the residual
      // see the shifted observations.
      if (o.estimateImuCameraTimeShift) shiftObservations(ekf, stateIndex, measured);
      // Computed anew for each track: in single mode an earlier track's update has already moved
      // the state the poses come from.
      computeCameraPoses(ekf, frames, observationIndices_, cameraPoses_);
      // The stereo points are filled in only when both switches are on. With `mixedTracks` the
      // stereo fusion stays allowed even when the fill reports false.
      const bool useStereoPoints =
          t.useStereo && o.useIndependentStereoTriangulation &&
          (stateIndex.fillStereoPoints(trackId, observationIndices_, cameraPoses_) ||
           t.mixedTracks);
      if (visualizer_ != nullptr) {
        visualizer_->addTrackObservations(stateView, observationIndices_, observations_);
      }

      VisualUpdatePoint point;
      point.trackId = trackId;
      point.pixel = Eigen::Vector2f(track.pixels[0][0], track.pixels[0][1]);
      // Map-point tracks keep this value of 1. It is neither success (0) nor one of the failures
      // (2 to 6), so `classify` does not take them for failed triangulations, and later conditions
      // must test `usesMapPoint` as well.
      int triangulationStatus = kPointNotTriangulated;
      int mapSlot = -1;
      if (hybrid) {
        mapSlot = hybridSlot->second;
        trackPoint_.point = ekf.getHybridMapPoint(mapSlot);
        point.kind = kHybridMapPoint;
        // The map point was not computed from this track's poses, so the derivatives left by an
        // earlier triangulated track must not enter its Jacobian.
        clearDerivatives();
      } else if (slamIndex != -1) {
        trackPoint_.point = slamPoints.at(static_cast<std::size_t>(slamIndex)).position;
        point.kind = kSlamMapPoint;
        clearDerivatives();
      } else {
        triangulationStatus = triangulateTrack(layout, useStereoPoints, visualizer_);
        point.kind = kTriangulatedPoint;
        ++triangulations;
      }
      point.point = trackPoint_.point;
      ++stats.attemptedUpdates;
      if (triangulationStatus == kTriangulationBehindCamera) ++stats.behindCameraUpdates;

      // Runs after a failed triangulation too, then with empty derivatives: the status and the
      // prediction still go into the visualization record and the statistics.
      const int jacobianStatus = fillJacobian(ekf, batch, mapSlot, H, predicted, &factors_);

      bool tested = false;
      int test = kTestAccepted;
      bool blacklisted = false;
      bool undone = false;
      // With `blacklistTracks` off this does nothing at all, so `stats.rejectedTracks` stays empty
      // as well.
      auto blacklist = [&]() {
        if (!o.blacklistTracks) return;
        nextBlacklist_.push_back(trackId);
        stats.rejectedTracks.push_back(trackId);
        blacklisted = true;
      };
      if (jacobianStatus != kTrackJacobianOk) {
        blacklist();
      } else if (triangulationStatus != kTriangulationOk && !usesMapPoint) {
        blacklist();
      } else {
        tested = true;
        // The gate takes the Jacobian both whole and as the factors `fillJacobian` has just
        // written, so `H` and `factors_` must come from the same call.
        test = ekf.testFactoredMeasurement(H, factors_, predicted, measured, {chiR, rmseLimit});
        if (test != kTestAccepted) {
          point.kind = kRejectedPoint;
          // Every rejection loosens both gates for the rest of the frame, so a frame whose
          // tracks all disagree with the filter cannot starve it of updates.
          chiR *= o.trackOutlierThresholdGrowthFactor;
          // With a growth factor of 1.2, two rejections leave both limits at 1.44 times their
          // start. They are locals, so the next frame begins from the parameters again.
          rmseLimit *= o.trackOutlierThresholdGrowthFactor;
          blacklist();
        } else {
          // What the gate accepts may still disagree with the filter by far more than the
          // update's noise: such a track is taken with the noise that bounds its step.
          const double noise =
              ekf.boundedVisualNoise(H, predicted, measured, sigma, kMaxStepDeviations);
          int slot = -1;
          // The allocation stands last in the chain because it has a side effect: a slot is
          // requested only once the other conditions hold. A result below 0 means no slot, and the
          // track falls through to an ordinary update.
          const bool promote = isTracking && !usesMapPoint && longEnough &&
                               slamType != SlamEkfUpdateType::HYBRID_MAP && track.cameras[0] == 0 &&
                               (slot = stateIndex.allocateHybridMapSlot(trackId)) >= 0;
          if (promote) {
            // The promoted track is not applied as a measurement in this frame; its point enters
            // the state instead. It still counts as a successful update below.
            ekf.setHybridMapPoint(slot, trackPoint_.point);
          } else if (!batch && !isTracking && !usesMapPoint) {
            // A filter that does not track yet may be far from the truth (a speed it could not
            // see, a tilt from a moving start), where one linearisation of a track misleads: the
            // update is iterated to the track's own linearisation, and undone when the track no
            // longer triangulates in front of its cameras once the filter took it.
            const auto relinearize = [&](Eigen::MatrixXd& jacobian, Eigen::VectorXd& prediction) {
              // Repeats the path from poses to Jacobian at the state the filter has moved to,
              // overwriting `cameraPoses_` and `trackPoint_`. The observations stay as selected.
              // No visualizer and no factors are passed, since the track is already drawn and the
              // gate is not run again. Returning false tells the filter that the track no longer
              // fits.
              computeCameraPoses(ekf, frames, observationIndices_, cameraPoses_);
              if (useStereoPoints) {
                stateIndex.fillStereoPoints(trackId, observationIndices_, cameraPoses_);
              }
              return triangulateTrack(layout, useStereoPoints, nullptr) == kTriangulationOk &&
                     fillJacobian(ekf, batch, mapSlot, jacobian, prediction, nullptr) ==
                         kTrackJacobianOk;
            };
            undone = !ekf.iteratedVisualUpdate(
                H, predicted, measured, noise, {kStartRelinearizations, relinearize});
          } else if (!batch) {
            ekf.visualUpdate(H, predicted, measured, noise);
          } else {
            const Eigen::Index rows = H.rows();
            // Makes room first: with 300 rows of capacity, 290 pending and 20 new ones, the 290
            // are applied and the new rows start at 0.
            if (pending + rows > capacity) applyPending();
            if (rows > capacity) {
              // Too large for the accumulator even when empty: applied on its own.
              ekf.visualUpdate(H, predicted, measured, noise);
            } else {
              // The batch has one noise: rows scaled by sigma / noise weigh as with their own.
              const double weight = sigma / noise;
              // Example: with `sigma` 0.002 and `noise` 0.004 the weight is 0.5. Halving Jacobian,
              // prediction and measurement quarters the track's information under `sigma`, which
              // is just what twice the noise would do. All three must be scaled alike, or the
              // residual would change its meaning.
              jacobian_.block(pending, 0, rows, H.cols()) = weight * H;
              predicted_.segment(pending, rows) = weight * predicted;
              measured_.segment(pending, rows) = weight * measured;
              pending += rows;
            }
          }
          // An undone update turns the accepted test result into a rejection, so the record, the
          // statistics and the blacklist treat the track like one that failed the gate.
          if (undone) {
            point.kind = kRejectedPoint;
            test = kTestUndone;
            blacklist();
          } else {
            // Read again because the relinearisation may have triangulated the point anew since it
            // was first copied.
            point.point = trackPoint_.point;
            ++stats.successfulUpdates;
            stateIndex.markTrackUsed(trackId, observationIndices_, o.trackSampling);
            seedDepth(ekf, stateIndex, frames, trackId, minSquaredDistance, maxSquaredDistance);
            if (!batch && visualizer_ != nullptr) {
              visualizer_->addAcceptedTrack(stateView, observationIndices_, observations_);
            }
          }
        }
      }

      if (visualization != nullptr) {
        addTrackRecord(*visualization,
                       frames,
                       track,
                       predicted,
                       jacobianStatus,
                       triangulationStatus,
                       layout,
                       tested && test == kTestAccepted,
                       blacklisted);
      }
      if (statisticsEnabled_) {
        countOutcome(classify(triangulationStatus, jacobianStatus, tested, test));
      }
      // A limit of 0 or less is switched off. The success limit counts map-point tracks as well,
      // the other one only triangulations.
      if ((o.maxSuccessfulVisualUpdates > 0 &&
           stats.successfulUpdates >= o.maxSuccessfulVisualUpdates) ||
          (o.maxVisualUpdates > 0 && triangulations >= o.maxVisualUpdates)) {
        break;
      }
      // Points are reported only for tracks whose first camera is camera 0. A track the gate
      // refused is reported too, with its kind set to rejected, as long as its point was found.
      if (track.cameras[0] == 0 && (triangulationStatus == kTriangulationOk || usesMapPoint)) {
        points.push_back(point);
      }
    }

    // The rows still waiting in the accumulator have to reach the filter before the covariance is
    // made symmetric.
    applyPending();
    ekf.symmetrizeCovariance();
    // This frame's list takes effect for the next one; the old list ends up in `nextBlacklist_`,
    // which is cleared when the next update starts.
    std::swap(blacklist_, nextBlacklist_);
    if (statisticsEnabled_) finishStatistics();
  }

  void slamUpdate(EKF& ekf,
                  EkfStateIndex& stateIndex,
                  const std::vector<tracker::Frame*>& frames,
                  const slam::Slam::Result& result,
                  const std::vector<SlamKeyFrameMatch>& matches,
                  const Eigen::Matrix4d& slamToOdometry) override {
    slamFilterUpdate_->apply(
        ekf, stateIndex, frames, result, matches, slamToOdometry, rng_, visualizer_);
  }

 private:
  // Reorders `candidates` in place. Without scoring the order is uniformly shuffled; otherwise
  // tracks are drawn one after another with a probability proportional to their weight, so a high
  // score makes an early place likely but not certain.
  void orderCandidates(const EkfStateIndex& stateIndex,
                       const std::vector<tracker::Feature>& tracks,
                       const absl::flat_hash_map<int, int>& slamTrackIndex,
                       std::vector<std::size_t>& candidates) {
    const auto scoring = parameters_.odometry.scoreVisualUpdateTracks;
    if (scoring == TrackScoring::NONE) {
      // This exact procedure (not std::shuffle) fixes the order for a seed.
      for (std::size_t i = candidates.size(); i-- > 1;) {
        // The index runs from the last entry down to 1, one draw per step: four candidates take
        // three draws. An empty or single-entry list takes none.
        std::swap(candidates[i], candidates[rng_() % (i + 1)]);
      }
      return;
    }
    if (scoring != TrackScoring::LENGTH && scoring != TrackScoring::WEIGHT_ONLY) {
      util::fatal("invalid scoring method");
    }

    const auto& t = parameters_.tracker;
    const SlamEkfUpdateType slamType = parameters_.slam.slamEkfUpdateType;
    const bool slamScore =
        slamType == SlamEkfUpdateType::ALL_FRAMES || slamType == SlamEkfUpdateType::HYBRID_MAP;
    weights_.clear();
    for (const std::size_t candidate : candidates) {
      const tracker::Feature& track = tracks.at(candidate);
      float w = slamScore && slamTrackIndex.contains(track.id) ? 10.0f : 1.0f;
      if (!t.mixedTracks && track.isMono()) w *= t.monoScoreWeight;
      if (t.depthScoreEnabled) {
        const float depth = stateIndex.getDepth(track.id);
        // A near track at 0.05 m is divided by 0.1 and so weighs ten times as much; one at 50 m,
        // or one whose depth is not positive, is divided by 20.
        w /= depth > 0.0f ? std::clamp(depth, kMinDepthFactor, kMaxDepthFactor) : kMaxDepthFactor;
      }
      if (scoring == TrackScoring::LENGTH) {
        w *= stateIndex.trackLength(track.id, parameters_.odometry.trackSampling);
      }
      weights_.push_back(w);
    }

    // Weighted sampling without replacement; each pick moves the last remaining entry into its
    // place.
    float total = 0.0f;
    for (const float w : weights_) total += w;
    orderedCandidates_.clear();
    // Example: weights 1, 10, 1 have a total of 12. A draw of 0.5 gives u = 6; the running sum
    // goes 1, 11 and passes u at index 1. That entry is taken, the last one moves into its place,
    // and the total falls to 2 for the next round.
    for (std::size_t m = candidates.size(); m > 0; --m) {
      std::size_t k = 0;
      // Repeated subtraction in single precision can bring the total down to 0 or below while
      // entries remain. The first remaining entry is then taken and no random number is spent.
      if (total > 0.0f) {
        const std::uint32_t a = rng_();
        const std::uint32_t b = rng_();
        // The largest outputs add up to 2⁶⁴ after rounding, which would give exactly 1, hence the
        // upper bound.
        const double unit = std::min(
            (static_cast<double>(a) + static_cast<double>(b) * 4294967296.0) * kTwoToMinus64,
            kBelowOne);
        const float u = static_cast<float>(static_cast<double>(total) * unit);
        float running = 0.0f;
        for (std::size_t i = 0; i < m; ++i) {
          running += weights_[i];
          // If rounding keeps the running sum from passing `u`, `k` stays 0 and the first
          // remaining entry is picked, so each round yields exactly one candidate.
          if (running > u) {
            k = i;
            break;
          }
        }
      }
      orderedCandidates_.push_back(candidates[k]);
      std::swap(candidates[k], candidates[m - 1]);
      std::swap(weights_[k], weights_[m - 1]);
      // After the swap the last remaining place holds the picked weight, so this takes out the
      // pick and not the entry moved into its place.
      total -= weights_[m - 1];
    }
    candidates.swap(orderedCandidates_);
  }

  // A frame's time was taken with the time shift estimated then; against the present estimate its
  // observations move along their image velocities by the difference, as the measurement's
  // time-shift column has it.
  void shiftObservations(const EKF& ekf,
                         const EkfStateIndex& stateIndex,
                         Eigen::VectorXd& measured) {
    // Example: with a present estimate of 0.010 s, a frame taken at 0.008 s and an image velocity
    // of 0.5 per second, the observation moves by 0.001. `observations_` feeds the triangulation
    // and `measured` the residual, so both get the same move; observation i sits in rows 2i and 2i
    // + 1 of `measured`.
    const double shift = ekf.getTimeShift();
    for (std::size_t i = 0; i < observationIndices_.size(); ++i) {
      const auto pose = static_cast<std::size_t>(observationIndices_[i].pose);
      const double difference = shift - stateIndex.poses.at(pose).timeShift;
      if (difference == 0.0) continue;
      const Eigen::Vector2d move = difference * velocities_[i];
      observations_[i] += move;
      measured.segment<2>(2 * static_cast<Eigen::Index>(i)) += move;
    }
  }

  // Triangulates the current track from its selected observations (the members) into
  // trackPoint_; a point outside the distance limits fails. On failure the derivatives are
  // cleared. `visualizer` may be null.
  int triangulateTrack(int layout, bool useStereoPoints, DebugVisualizer* visualizer) {
    const auto& o = parameters_.odometry;
    TriangulationInput input;
    input.observationIndices = observationIndices_;
    input.observations = &observations_;
    input.velocities = &velocities_;
    input.cameraPoses = &cameraPoses_;
    input.layout = static_cast<std::uint32_t>(layout);
    input.useStereoPoints = useStereoPoints;
    input.computeJacobian = true;
    input.withTimeShift = o.estimateImuCameraTimeShift;
    int status = triangulator_->triangulate(input, trackPoint_, visualizer);
    // Measured from the camera centre of the first selected observation. `update` has already
    // skipped tracks without observations, so that entry exists. The distance check takes
    // precedence over the status the triangulator returned.
    const double distance = (trackPoint_.point - cameraPoses_[0].centre).norm();
    if (distance < o.triangulationMinDist || distance > o.triangulationMaxDist) {
      status = kTriangulationDistanceOutOfRange;
    }
    if (status != kTriangulationOk) clearDerivatives();
    return status;
  }

  // The current track's measurement Jacobian and prediction at trackPoint_ and cameraPoses_.
  int fillJacobian(const EKF& ekf,
                   bool batch,
                   int mapSlot,
                   Eigen::MatrixXd& H,
                   Eigen::VectorXd& predicted,
                   FactoredJacobian* factors) {
    TrackJacobianInput input;
    input.triangulatedPoint = &trackPoint_;
    input.velocities = &velocities_;
    input.cameraPoses = &cameraPoses_;
    input.observationIndices = &observationIndices_;
    input.stateDimension = ekf.getStateDimension();
    // In batch mode the rows are stacked into one matrix as wide as the state, whose rows are
    // reused after a flush. A narrower Jacobian would leave old values in the columns to its
    // right.
    input.trimColumns = !batch;
    input.hybridMapPointIndex = ekf.getHybridMapPointIndex(mapSlot);
    input.withTimeShift = parameters_.odometry.estimateImuCameraTimeShift;
    return fillTrackJacobian(input, H, predicted, ekf.layout(), factors);
  }

  void clearDerivatives() {
    trackPoint_.positionJacobians.clear();
    trackPoint_.orientationJacobians.clear();
  }

  // An accepted track without a stereo observation at the current pose keeps the point's bearing
  // and inverse depth there, when its distance lies strictly within the triangulation limits.
  void seedDepth(const EKF& ekf,
                 EkfStateIndex& stateIndex,
                 const std::vector<tracker::Frame*>& frames,
                 int trackId,
                 double minSquaredDistance,
                 double maxSquaredDistance) {
    // Both lookups throw when the entry is missing, so the track must have an observation in the
    // record of pose 0.
    EkfStateIndex::TrackObservation& observation = stateIndex.poses.at(0).observations.at(trackId);
    if (observation.cameraIndex[0] >= 0 && observation.cameraIndex[1] >= 0) return;
    const PoseCamera& first = observationIndices_.at(0);
    Eigen::Vector3d centre;
    Eigen::Matrix3d rotation;
    // The pose is taken from the filter again instead of from `cameraPoses_`, which was computed
    // before the track's own update moved the state. The camera is that of the first selected
    // observation.
    trailCameraPose(ekf, frames, first.pose, first.camera, centre, rotation);
    const Eigen::Vector3d p = rotation * (trackPoint_.point - centre);
    const double squaredDistance = p.squaredNorm();
    // Written as a negated range test so that a distance that is not a number is turned away too.
    if (!(minSquaredDistance < squaredDistance && squaredDistance < maxSquaredDistance)) return;
    // For example, a point at (2, 1, 4) in camera coordinates is stored as (0.5, 0.25, 0.25).
    observation.inverseDepthPoint = Eigen::Vector3d(p.x() / p.z(), p.y() / p.z(), 1.0 / p.z());
  }

  void addTrackRecord(api::FrameVisualizationData& visualization,
                      const std::vector<tracker::Frame*>& frames,
                      const tracker::Feature& track,
                      const Eigen::VectorXd& predicted,
                      int jacobianStatus,
                      int triangulationStatus,
                      int layout,
                      bool accepted,
                      bool blacklisted) {
    api::VisualUpdateTrack& record = visualization.visualUpdateTracks.emplace_back();
    // Despite their names, these two fields carry status codes: that of the Jacobian here and that
    // of the triangulation below.
    record.residualError = jacobianStatus;
    record.pointSource = static_cast<std::uint8_t>(triangulationStatus);
    record.observationSelection = layout;
    record.passedTest = accepted;
    record.blacklisted = blacklisted;
    record.camera = track.cameras;
    int highestPose = 0;
    for (const PoseCamera& observation : observationIndices_) {
      highestPose = std::max(highestPose, observation.pose);
    }
    // The pixel vectors are indexed by pose and not by observation: pose k occupies entries 2k and
    // 2k + 1, so a highest pose of 7 needs 16 entries. Poses without a selected observation stay
    // at zero.
    const Eigen::Index size = 2 * (static_cast<Eigen::Index>(highestPose) + 1);
    for (std::size_t slot = 0; slot < 2; ++slot) {
      record.projectedPoints[slot].setZero(size);
      record.observedPoints[slot].setZero(size);
    }
    for (std::size_t i = 0; i < observationIndices_.size(); ++i) {
      const PoseCamera& observation = observationIndices_[i];
      // Slot 0 takes the observations of the track's first camera, slot 1 those of its other one.
      const bool own = static_cast<int>(observation.camera) == track.cameras[0];
      const tracker::Camera& camera = *frames.at(observation.camera)->camera;
      const Eigen::Index at = 2 * static_cast<Eigen::Index>(observation.pose);
      auto toPixel = [&](const Eigen::Vector2d& normalized, Eigen::VectorXd& out) {
        Eigen::Vector2d pixel;
        // A ray the camera cannot project leaves its entry at zero.
        if (camera.rayToPixel(Eigen::Vector3d(normalized.x(), normalized.y(), 1.0), pixel)) {
          out.segment<2>(at) = pixel;
        }
      };
      const Eigen::Index row = 2 * static_cast<Eigen::Index>(i);
      // The prediction may hold fewer rows than there are observations, so each pair is checked
      // before it is read.
      if (row + 1 < predicted.size()) {
        toPixel(predicted.segment<2>(row), record.projectedPoints[own ? 0 : 1]);
      }
      toPixel(observations_[i], record.observedPoints[own ? 0 : 1]);
    }
  }

  // The outcome of an examined candidate; warns when the bookkeeping is inconsistent.
  static int classify(int triangulationStatus, int jacobianStatus, bool tested, int test) {
    // The order of the checks decides: a failed triangulation wins over the Jacobian status that
    // came with it. A map-point status of 1 lies below this range and moves on to the later
    // checks.
    if (triangulationStatus >= kTriangulationBehindCamera &&
        triangulationStatus <= kTriangulationAtAnchorCentre) {
      if (tested) util::warn("Visual update stats logic bug? 1\n");
      return TRIANGULATION_FAILED;
    }
    if (jacobianStatus != kTrackJacobianOk) {
      if (tested) util::warn("Visual update stats logic bug? 2\n");
      return JACOBIAN_FAILED;
    }
    if (tested && test == kTestRms) return RMS_REJECTED;
    if (tested && (test == kTestChiSquare || test == kTestUndone)) return CHI_SQUARE_REJECTED;
    if (!tested) {
      util::warn("Visual update stats logic bug? 3\n");
      return NOT_CLASSIFIED;
    }
    return ACCEPTED;
  }

  void countOutcome(int outcome) {
    if (statisticsEnabled_) ++frameCounters_.at(outcome);
  }

  void finishStatistics() {
    totalCandidates_ += frameCandidates_;
    // Example: 30 candidates of which 22 got an outcome add 8 to the not-classified total.
    // Candidates the loop never reached after a limit are not among the 30, as they are counted on
    // entry. The frame counters go back to 0 for the next frame.
    int counted = 0;
    for (int i = 0; i < kOutcomeCount; ++i) {
      totalCounters_.at(i) += frameCounters_.at(i);
      counted += frameCounters_.at(i);
      frameCounters_.at(i) = 0;
    }
    // Candidates skipped on a non-full frame get no outcome of their own.
    totalCounters_.at(NOT_CLASSIFIED) += std::max(0, frameCandidates_ - counted);
    frameCandidates_ = 0;
  }

  const Parameters& parameters_;
  std::unique_ptr<TrackTriangulator> triangulator_;
  std::unique_ptr<SlamFilterUpdate> slamFilterUpdate_;
  // One sequence serves the candidate order, the observation selection and the SLAM update, so a
  // draw more in one of them shifts the results of the others.
  std::mt19937 rng_;
  const bool statisticsEnabled_;
  int frameCandidates_ = 0;
  int totalCandidates_ = 0;
  std::map<int, int> frameCounters_;
  std::map<int, int> totalCounters_;
  DebugVisualizer* visualizer_ = nullptr;
  std::vector<int> blacklist_;      // blacklisted by the previous frame
  std::vector<int> nextBlacklist_;  // blacklisted during this frame
  // From track id to hybrid-map slot, rebuilt at the start of each update.
  std::map<int, int> hybridTrackSlots_;
  // One track's vectors (single mode) or the batch accumulators (batch mode).
  Eigen::VectorXd measured_;
  Eigen::VectorXd predicted_;
  Eigen::MatrixXd jacobian_;
  // One track's vectors in batch mode.
  Eigen::VectorXd trackMeasured_;
  Eigen::VectorXd trackPredicted_;
  Eigen::MatrixXd trackJacobian_;
  FactoredJacobian factors_;  // the track Jacobian's factors, for a cheaper test
  std::vector<Eigen::Vector2d> observations_;
  std::vector<Eigen::Vector2d> velocities_;
  // Runs parallel to the candidate list while it is being ordered; each swap must be made in both.
  std::vector<float> weights_;
  std::vector<std::size_t> orderedCandidates_;
  // Entry i here belongs to entry i of `observations_`, `velocities_` and `cameraPoses_`.
  std::vector<PoseCamera> observationIndices_;
  std::vector<CameraPoseRecord> cameraPoses_;
  // The current track's point, triangulated or copied from a map. Its derivative lists are empty
  // unless the last triangulation succeeded.
  TriangulatedPoint trackPoint_;
};

}  // namespace

// The returned object keeps a reference to `parameters`, which must outlive it.
std::unique_ptr<VisualUpdate> createVisualUpdate(const Parameters& parameters) {
  return std::make_unique<VisualUpdateImpl>(parameters);
}

}  // namespace odometry
