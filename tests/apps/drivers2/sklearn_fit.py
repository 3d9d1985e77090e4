# scikit-learn: a bundled data set, pipelines, models, metrics.
from sklearn import __version__
from sklearn.datasets import load_iris
from sklearn.linear_model import LogisticRegression
from sklearn.model_selection import cross_val_score, train_test_split
from sklearn.pipeline import make_pipeline
from sklearn.preprocessing import StandardScaler
from sklearn.tree import DecisionTreeClassifier
from sklearn.cluster import KMeans

X, y = load_iris(return_X_y=True)
train_X, test_X, train_y, test_y = train_test_split(X, y, random_state=0)
model = make_pipeline(StandardScaler(), LogisticRegression(max_iter=500))
print(round(model.fit(train_X, train_y).score(test_X, test_y), 3))
tree = DecisionTreeClassifier(random_state=0, max_depth=3)
print([round(s, 3) for s in cross_val_score(tree, X, y, cv=3)])
print(sorted(KMeans(n_clusters=3, n_init=10, random_state=0).fit(X).labels_[:5].tolist()))
print(X.shape, __version__)
